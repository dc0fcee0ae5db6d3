"""Each host against its own past, judged against its own noise.

The runs of a fleet are grouped into checks: the results files of one root
that started on the same calendar day are repeats of one check. A host's
figure in a run is the median of its workers (the root's baseline counts for
the root's host); its figure in a check is the median over the check's
repeats.

For each host and phase, each check is held against the checks before it:
- the reference is the median of the earlier checks that count;
- the noise is 1.4826 times the median absolute deviation of those checks
  from the reference, in percent of it (for normally spread figures, the
  standard deviation); with fewer than HOST_NOISE_CHECKS of them, or when
  its own is lower, the fleet's median noise in that phase stands in (unless
  its few checks already vary more);
- the band is the larger of the threshold and BAND_NOISES times the noise.
A check below the band is suspect. It is confirmed, and the host regressed,
when the host's check before was below its band in that phase too, or when
at least CONFIRMING_REPEATS of the check's repeats were each below the band
that the noise of single runs gives. A suspect check counts in later
references only once the next check is back within the band; confirmed
checks never do, so a host that stays low stays regressed instead of
dragging its reference down until the drop is absorbed. It is ok again once
it is back within its band. While no noise is known at all (a fleet's second
check), a drop is at most suspect.

Hosts seen before but absent from the latest check are missing; hosts seen
only in the latest check are new.
"""

import bisect
import datetime
import math
import os
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

from . import analysis, context, model
from .model import PHASES

RESULTS_PREFIX = "results_memory_windows_clusters_mac_mx @ "

OK, SUSPECT, REGRESSED, MISSING, NEW = "ok", "suspect", "regressed", "missing", "new"
STEADY = OK
# Worst first: the order in which hosts are listed.
STATUS_ORDER = (REGRESSED, SUSPECT, OK, NEW, MISSING)

# 1.4826 × the median absolute deviation estimates the standard deviation of
# normally spread figures, and is not moved by a few bad ones.
MAD_TO_SIGMA = 1.4826
# A host's own noise needs this many earlier checks; with fewer, the fleet's
# median noise stands in.
HOST_NOISE_CHECKS = 4
# The band is this many times the noise, unless the threshold is wider.
BAND_NOISES = 3
# Repeats of one check below the band that confirm a drop by themselves.
CONFIRMING_REPEATS = 2
# A reference of fewer earlier checks than this (one check is no median)
# makes a drop suspect at most.
MIN_CONFIRMING_CHECKS = 2
# A host's own noise, from a few weeks of checks, is often far below its true
# noise; the fleet's median, from many hosts, is not. A host is never held to
# a noise below the fleet's (its band is never narrower than the typical
# host's), which keeps a quiet few weeks from turning into false alarms.
NOISE_FLOOR_AT_FLEET = True


def results_files(directory: str, unreadable: Optional[List[OSError]] = None) -> List[str]:
    """The benchmark's results files under directory, at any depth, by path.
    unreadable, a list, gets the OSError of each folder that cannot be listed."""
    found = []
    for root, folders, names in os.walk(directory, onerror=(
            unreadable.append if unreadable is not None else None)):
        folders.sort()
        found += [os.path.join(root, name) for name in sorted(names)
                  if name.startswith(RESULTS_PREFIX) and name.endswith(".txt")]
    return found


def in_order(runs: Iterable[model.Run]) -> List[model.Run]:
    """The runs sorted by their start time; ties keep the order given."""
    return sorted(runs, key=lambda run: run.started or datetime.datetime.min)


def host_rates(run: model.Run) -> Dict[str, List[Optional[float]]]:
    """{host: [rate per phase kind, or None]} for one run: the median of the
    host's workers in each phase, with the root's baseline among the values
    of the root's host. One pass over the workers."""
    values: Dict[str, List[List[float]]] = {}
    index = {kind.key: position for position, kind in enumerate(PHASES)}
    if run.host is not None:
        values[run.host] = [[run.baseline[kind.key].millions] for kind in PHASES]
    for phase in run.phases:
        position = index[phase.kind.key]
        for worker in phase.workers:
            rates = values.get(worker.host)
            if rates is None:
                rates = values[worker.host] = [[] for _ in PHASES]
            rates[position].append(worker.millions)
    return {host: [analysis.median(rates) for rates in per_phase]
            for host, per_phase in values.items()}


@dataclass
class Check:
    """One check: the runs of one root host that started on one calendar day
    (its repeats), oldest first."""
    runs: List[model.Run]
    root: Optional[str]
    day: datetime.date
    started: datetime.datetime        # the first repeat's start
    # "2024-11-05", or "2024-11-05 09:41" (to the second if need be) when
    # another check (of another root) shares the day
    label: str


def group_checks(runs: Iterable[model.Run]) -> List[Check]:
    """The checks of runs that all have a start time, oldest first."""
    groups: Dict[Tuple[Optional[str], datetime.date], List[model.Run]] = {}
    first: Dict[Tuple[Optional[str], datetime.date], datetime.datetime] = {}
    for run in in_order(runs):
        if run.started is None:
            raise ValueError("%s has no start time" % run.path)
        key = (run.host, run.started.date())
        groups.setdefault(key, []).append(run)
        first.setdefault(key, run.started)
    checks = [Check(repeats, root, day, first[root, day], day.isoformat())
              for (root, day), repeats in groups.items()]
    checks.sort(key=lambda check: check.started)
    # Checks of other roots on the same day are told apart by their start:
    # to the minute, or to the second where the minute is shared too.
    days = [check.day for check in checks]
    minutes = [check.started.strftime("%Y-%m-%d %H:%M") for check in checks]
    for check, minute in zip(checks, minutes):
        if days.count(check.day) > 1:
            check.label = (minute if minutes.count(minute) == 1
                           else check.started.strftime("%Y-%m-%d %H:%M:%S"))
    return checks


def noise_of(values: Iterable[float], reference: Optional[float]) -> Optional[float]:
    """MAD_TO_SIGMA × the median absolute deviation of values from reference,
    in percent of reference; None when that has no meaning."""
    if not values or not analysis.usable_reference(reference):
        return None
    deviation = analysis.median(abs(value - reference) for value in values)
    if deviation is None or not math.isfinite(deviation):
        return None
    return MAD_TO_SIGMA * deviation / reference * 100


def band_of(threshold: float, noise: Optional[float]) -> Tuple[float, str]:
    """(band percent, "threshold" or "noise"): the larger of the threshold and
    BAND_NOISES × the noise."""
    if noise is not None and BAND_NOISES * noise > threshold:
        return BAND_NOISES * noise, "noise"
    return threshold, "threshold"


def is_below(rate: Optional[float], reference: Optional[float], band: float) -> bool:
    return (rate is not None and analysis.usable_reference(reference)
            and not math.isnan(rate) and rate < reference * (1 - band / 100.0))


def confirmed(below: bool, before_below: bool, repeats_below: int, sound: bool = True) -> str:
    """The status of a check: OK within the band; below it, REGRESSED when the
    check before was below too or enough repeats were, else SUSPECT. Without
    a sound reference (the noise not known at all, as in a fleet's second
    check, or a reference of one check), a drop stays suspect."""
    if not below:
        return OK
    if sound and (before_below or repeats_below >= CONFIRMING_REPEATS):
        return REGRESSED
    return SUSPECT


@dataclass
class HostPhase:
    """One host in one phase across the checks, judged at the latest."""
    host: str
    kind: model.PhaseKind
    rates: List[Optional[float]]      # one per check: the median over its repeats; None = absent
    repeat_rates: List[List[float]]   # one list per check: the host's figure in each repeat
    reference: Optional[float]        # median of the earlier checks that count
    change: Optional[float]           # latest against reference, percent
    noise_percent: Optional[float]    # the noise the band comes from
    # "host", or "fleet" (fewer than HOST_NOISE_CHECKS checks and not noisier
    # than the fleet, or its own is lower)
    noise_source: str
    band_percent: Optional[float]     # max(threshold, BAND_NOISES × noise_percent)
    band_source: str                  # "threshold" or "noise"
    checks: int                       # earlier checks the reference comes from
    repeats: int                      # repeats of the latest check with a figure of the host
    repeats_below: int                # of those, how many were below the band
    status: str                       # OK, SUSPECT, REGRESSED, MISSING or NEW
    why: str = ""                     # the verdict's reason, in words an admin can check
    own_noise_percent: Optional[float] = None   # the host's own noise, when it has enough checks
    repeat_band_percent: Optional[float] = None  # the band of a single repeat (its runs' noise)
    below_since: Optional[int] = None     # first check of the latest unbroken run below the band
    before_below: bool = False        # the host's check before the latest was below its band

    @property
    def latest(self) -> Optional[float]:
        return self.rates[-1]

    @property
    def runs(self) -> int:
        """In how many of the runs the host had a figure in this phase."""
        return sum(len(rates) for rates in self.repeat_rates)

    @property
    def regressed(self) -> bool:
        return self.status == REGRESSED


def _sorted_noise(ordered: Sequence[float], reference: Optional[float]) -> Optional[float]:
    """noise_of for a sorted list of numbers."""
    if not ordered or not analysis.usable_reference(reference):
        return None
    # Below the reference the deviations fall, above it they rise: the two
    # sorted halves are joined by one sort of nearly sorted runs.
    split = bisect.bisect_left(ordered, reference)
    deviation = analysis.median_of_sorted(sorted(
        [reference - value for value in reversed(ordered[:split])]
        + [value - reference for value in ordered[split:]]))
    if deviation is None or not math.isfinite(deviation):
        return None
    return MAD_TO_SIGMA * deviation / reference * 100


@dataclass
class _Track:
    """One host in one phase while the checks are walked through. Only
    numbers are kept: a figure that is not a number counts nowhere."""
    figures: List[float] = field(default_factory=list)   # of the checks that count, sorted
    runs: List[float] = field(default_factory=list)      # their repeats' figures, sorted
    previous: Optional[int] = None    # the host's last check with a figure
    pending: Optional[int] = None     # a check below the band, not yet confirmed nor refuted
    below: Dict[int, bool] = field(default_factory=dict)  # check -> below a known band then
    status: str = OK                  # the status of its last check
    judged: Optional[dict] = None     # the judgement of the latest check
    _noises: Optional[Tuple[Optional[float], Optional[float]]] = None

    def count(self, figure: float, repeats: Iterable[float]) -> None:
        bisect.insort(self.figures, figure)
        for value in repeats:
            if not math.isnan(value):
                bisect.insort(self.runs, value)
        self._noises = None

    @property
    def reference(self) -> Optional[float]:
        return analysis.median_of_sorted(self.figures)

    def noises(self) -> Tuple[Optional[float], Optional[float]]:
        """(the noise of its checks, the noise of its single runs), from the
        checks that count."""
        if self._noises is None:
            reference = self.reference
            noise = _sorted_noise(self.figures, reference)
            # With one run per check, the runs are the checks.
            self._noises = (noise, noise if len(self.runs) == len(self.figures)
                            else _sorted_noise(self.runs, reference))
        return self._noises


def _judge_phase(tracks: Dict[str, _Track], rates: Dict[str, List[Optional[float]]],
                 repeat_rates: Dict[str, List[List[float]]], index: int, threshold: float,
                 latest: bool) -> Optional[float]:
    """Judges every host's figure of check index in one phase against its own
    earlier checks, and returns the fleet's median noise it used. The whole
    judgement is kept for the latest check only."""
    references: Dict[str, Optional[float]] = {}
    # host -> (the noise of its checks, of its single runs), from its own checks
    own: Dict[str, Tuple[float, Optional[float]]] = {}
    few: Dict[str, Tuple[float, Optional[float]]] = {}
    for host, track in tracks.items():
        if not track.figures:
            continue
        reference = track.reference
        if rates[host][index] is not None:
            references[host] = reference
        checks_noise, runs_noise = track.noises()
        if checks_noise is None or len(track.figures) < 2:
            continue
        (own if len(track.figures) >= HOST_NOISE_CHECKS else few)[host] = (
            checks_noise, runs_noise)
    # A young fleet, where no host has enough checks of its own yet, takes the
    # median of what its hosts' few checks show.
    pool = list((own or few).values())
    fleet = (analysis.median(noises[0] for noises in pool),
             analysis.median(noises[1] for noises in pool if noises[1] is not None))
    for host, reference in references.items():
        track = tracks[host]
        rate = rates[host][index]
        own_noise = None
        noise: Optional[float]
        run_noise: Optional[float]
        if host in own:
            (noise, run_noise), source = own[host], "host"
            own_noise = noise
            if NOISE_FLOOR_AT_FLEET and fleet[0] is not None:
                if noise < fleet[0]:
                    noise, source = fleet[0], "fleet"
                if run_noise is None or (fleet[1] is not None and fleet[1] > run_noise):
                    run_noise = fleet[1]
        else:
            (noise, run_noise), source = fleet, "fleet"
            # A host whose few checks already vary more than the fleet's
            # typical host is not held to the fleet's noise.
            if host in few and (noise is None or few[host][0] > noise):
                (noise, run_noise), source = few[host], "host"
                own_noise = noise
        band, band_source = band_of(threshold, noise)
        # A single run is noisier than the median of a check's repeats: the
        # repeats are held against a band of the same width in single runs'
        # noise.
        run_band = band_of(threshold, run_noise)[0] if run_noise is not None else band
        repeats = [value for value in repeat_rates[host][index] if not math.isnan(value)]
        below = is_below(rate, reference, band)
        repeats_below = sum(is_below(value, reference, run_band) for value in repeats)
        before_below = track.previous is not None and track.below.get(track.previous, False)
        if noise is not None:
            track.below[index] = below
        track.status = confirmed(below, before_below, repeats_below,
                                 noise is not None and len(track.figures) >= MIN_CONFIRMING_CHECKS)
        if not latest:
            continue
        track.judged = dict(reference=reference, change=analysis.percent_change(reference, rate),
                            noise=noise, noise_source=source, own_noise=own_noise, band=band,
                            band_source=band_source, run_band=run_band,
                            checks=len(track.figures), repeats=len(repeats),
                            repeats_below=repeats_below, before_below=before_below,
                            status=track.status)
    for host, track in tracks.items():
        rate = rates[host][index]
        if rate is None:
            continue
        if host not in references:
            track.status = OK
            if latest:
                track.judged = None
        # A check below the band waits: if the next check is back within
        # the band, it was a bad run and counts; if the next is below too,
        # the drop is confirmed and neither counts, so that a host that stays
        # low cannot drag its reference down to itself.
        pending, track.pending = track.pending, None
        status = track.status
        if pending is not None and status != REGRESSED:
            figure = rates[host][pending]
            if figure is not None:   # always: it was below its band
                track.count(figure, repeat_rates[host][pending])
        if status == SUSPECT:
            track.pending = index
        elif status != REGRESSED and not math.isnan(rate):
            track.count(rate, repeat_rates[host][index])
        track.previous = index
    return fleet[0]


def _below_since(track: _Track, latest: int) -> Optional[int]:
    """The first check of the unbroken run of checks below the band that ends
    at latest (checks where the host did not run do not break it)."""
    if not track.below.get(latest):
        return None
    first = latest
    for index in sorted(track.below, reverse=True):
        if not track.below[index]:
            break
        first = index
    return first


def _percent(value: float) -> str:
    return "%.1f%%" % value


def _band_text(record: HostPhase) -> str:
    # Only a record with a change has one: its check was judged.
    assert record.band_percent is not None
    text = "band %s: %s" % (_percent(record.band_percent).replace(".0%", "%"),
                            "threshold" if record.band_source == "threshold"
                            else "%d \u00d7 noise" % BAND_NOISES)
    if record.noise_percent is None:
        text += "; noise not known yet"
    elif record.noise_source == "host" and record.checks < HOST_NOISE_CHECKS:
        text += "; noise %s, its own from %s, above the fleet's median" % (
            _percent(record.noise_percent), _checks_text(record.checks))
    elif record.noise_source == "host":
        text += "; noise %s" % _percent(record.noise_percent)
    elif record.own_noise_percent is not None:
        text += "; noise %s, the fleet's median: its own %s is lower" % (
            _percent(record.noise_percent), _percent(record.own_noise_percent))
    else:
        text += "; noise %s, the fleet's median: %s" % (
            _percent(record.noise_percent), _checks_text(record.checks, "earlier"))
    return text


def _checks_text(count: int, word: str = "") -> str:
    return "%d %scheck%s" % (count, word + " " if word else "", "" if count == 1 else "s")


def explain(record: HostPhase, checks: List[Check]) -> str:
    """Why the record has its status, in one line: the change against the
    reference and what it comes from, the band and where it comes from, and
    what confirms a drop."""
    if record.status == NEW:
        return "first seen in the latest check"
    if record.status == MISSING:
        return "not in the latest check"
    if record.change is None:
        if record.latest is None or math.isnan(record.latest):
            return "no figure in the latest check"
        return "no earlier figure to compare with"
    text = "%+.1f%% against its median of %s (%s)" % (
        record.change, _checks_text(record.checks), _band_text(record))
    repeats = ""
    if record.repeats > 1:
        repeats = "%d of %d repeats" % (record.repeats_below, record.repeats)
        if record.repeat_band_percent is not None and \
                record.repeat_band_percent != record.band_percent:
            repeats += " more than %s below (a single run's band)" % _percent(
                record.repeat_band_percent).replace(".0%", "%")
        else:
            repeats += " below"
    if record.status == REGRESSED:
        reasons = []
        if record.before_below and record.below_since is not None:
            since = checks[record.below_since].label
            reasons.append("below its band since %s (%s)" % (
                since, _checks_text(sum(1 for rate in record.rates[record.below_since:]
                                        if rate is not None))))
        if record.repeats_below >= CONFIRMING_REPEATS:
            reasons.append(repeats)
        text += "; confirmed: " + " and by ".join(reasons)
    elif record.status == SUSPECT:
        text += "; below its band only in this check%s: run it again" % (
            " (%s)" % repeats if repeats else "")
    return text


@dataclass
class History:
    checks: List[Check]               # oldest first
    runs: List[model.Run]             # every run, oldest first
    threshold: float
    hosts: List[str]                  # worst first
    by_host: Dict[str, List[HostPhase]]   # one record per phase kind, in PHASES order
    # What changed in a host's context (the record beside each results file)
    # between its earlier checks and the latest: context.context_changes.
    context_changes: Dict[str, List[dict]] = field(default_factory=dict)
    classes: Dict[str, str] = field(default_factory=dict)   # host -> hardware class, "" unknown
    fleet_noise: Dict[str, Optional[float]] = field(default_factory=dict)  # phase key -> median

    @property
    def records(self) -> List[HostPhase]:
        """Every record: by host, worst first, then by phase."""
        return [record for host in self.hosts for record in self.by_host[host]]

    def status(self, host: str) -> str:
        """The host's status: the worst of its phases'."""
        return min((record.status for record in self.by_host[host]), key=STATUS_ORDER.index)

    def with_status(self, status: str) -> List[str]:
        return [host for host in self.hosts if self.status(host) == status]


def _worst_change(records: Iterable[HostPhase]) -> float:
    changes = [record.change for record in records if record.change is not None
               and not math.isnan(record.change)]
    return min(changes) if changes else math.inf


def _check_tables(check: Check) -> Dict[str, List[List[float]]]:
    """{host: [[figure per repeat] per phase]} of one check."""
    tables: Dict[str, List[List[float]]] = {}
    for run in check.runs:
        for host, rates in host_rates(run).items():
            per_phase = tables.setdefault(host, [[] for _ in PHASES])
            for position, rate in enumerate(rates):
                if rate is not None:
                    per_phase[position].append(rate)
    return tables


def build(runs: Iterable[model.Run], threshold: float) -> History:
    """The History of runs (any order; each with a start time): a record per
    host and phase, judged at the latest check."""
    runs = in_order(runs)
    checks = group_checks(runs)
    tables = [_check_tables(check) for check in checks]
    hosts = list(dict.fromkeys(host for table in tables for host in table))
    latest = len(checks) - 1
    earlier_hosts = {host for table in tables[:-1] for host in table}
    latest_hosts = tables[-1] if tables else {}

    by_host: Dict[str, List[HostPhase]] = {host: [] for host in hosts}
    fleet_noise = {}
    for position, kind in enumerate(PHASES):
        repeat_rates = {host: [table[host][position] if host in table else []
                               for table in tables] for host in hosts}
        rates = {host: [analysis.median(values) if values else None for values in per_check]
                 for host, per_check in repeat_rates.items()}
        tracks = {host: _Track() for host in hosts}
        noise = None
        for index in range(len(checks)):
            noise = _judge_phase(tracks, rates, repeat_rates, index, threshold,
                                 index == latest)
        fleet_noise[kind.key] = noise
        for host in hosts:
            track = tracks[host]
            judged = track.judged if host in latest_hosts else None
            if host not in latest_hosts:
                status = MISSING
            elif host not in earlier_hosts:
                status = NEW
            else:
                status = judged["status"] if judged else OK
            judged = judged or {}
            record = HostPhase(
                host, kind, rates[host], repeat_rates[host],
                reference=judged.get("reference"), change=judged.get("change"),
                noise_percent=judged.get("noise"),
                noise_source=judged.get("noise_source", "host"),
                band_percent=judged.get("band"),
                band_source=judged.get("band_source", "threshold"),
                checks=judged.get("checks", len(track.figures)),
                repeats=judged.get("repeats", len(repeat_rates[host][-1]) if checks else 0),
                repeats_below=judged.get("repeats_below", 0), status=status,
                below_since=_below_since(track, latest) if judged else None,
                before_below=judged.get("before_below", False),
                own_noise_percent=judged.get("own_noise"),
                repeat_band_percent=judged.get("run_band"))
            if status == MISSING:
                # What the host would be held against if it came back.
                record.reference = track.reference
            record.why = explain(record, checks)
            by_host[host].append(record)

    def worst_first(host: str) -> Tuple[int, float]:
        records = by_host[host]
        status = min((record.status for record in records), key=STATUS_ORDER.index)
        return (STATUS_ORDER.index(status), _worst_change(records))

    ordered = sorted(hosts, key=worst_first)
    changes = {}
    latest_record = next((run.context for run in reversed(checks[-1].runs) if run.context),
                         None) if checks else None
    for host in ordered:
        if by_host[host][0].status in (MISSING, NEW):
            continue
        earlier = [run.context for check, table in zip(checks[:-1], tables[:-1])
                   if host in table for run in check.runs]
        found = context.context_changes(earlier, latest_record, host)
        if found:
            changes[host] = found
    classes = {host: hardware_class(runs, host) for host in hosts}
    return History(checks, runs, threshold, ordered, by_host, changes, classes, fleet_noise)


def hardware_class(runs: Sequence[model.Run], host: str) -> str:
    """The host's hardware class from the newest context record that knows
    its facts; "" when none does."""
    for run in reversed(runs):
        label = context.hardware_class(run.context, host)
        if label:
            return label
    return ""


def verdict_line(record: HostPhase) -> str:
    """STATUS  phase  why: one line an admin can check by hand."""
    return "%-9s  %s  %s" % (record.status.upper(), record.kind.name, record.why)
