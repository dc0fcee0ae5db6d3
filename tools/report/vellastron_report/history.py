"""A fleet's history: each host's own series, whatever job measured it,
held against its peers of the same check and against its own past, and
each hardware class's series, whose moves are class events.

Hosts and checks. A results file gives each host in it (each host of its
workers, and its root) a figure per phase: the median of its workers, the
root's baseline for the root. Host names are identities (identity.py). The
files that hold a host and started on one calendar day, whichever root or
job wrote them, are that host's repeats of one check, and its figure in the
check is the median over them. Which root wrote a file matters for no
verdict: a fleet checked by two jobs on two days is one fleet, and a re-run
of one host adds a check (or repeats) to that host alone.

The fleet's checks. A day counts for the fleet when at least COUNTING_SHARE
of the hosts checked in the usual spacing up to it were checked on it: a
re-run of a few hosts is no check of the fleet. The usual spacing is the
median gap between a host's checks (7 days for weekly checks). The fleet's
latest check is the newest day that counts; a host whose own latest check
is older than that by more than --missing-after days (MISSING_SPACINGS
times the usual spacing) is missing. A host with one check alone is new.
For the outputs, the days that count and lie within half a spacing of each
other, with the days between and after them that do not count, are one of
the fleet's checks: a column of the heat map.

Peers. Most of what moves a host's figures moves its whole hardware class
in that check too: a kernel update, a firmware change, a busy file system.
In each check of the fleet and each phase, a class checked on at least
CLASS_HOSTS hosts that have a reference has a level: the median of their
figures relative to their references (each host's first check in it).
Each host's figure is divided by its class's level in that check before it
is judged (rule.py), so a host is held against its peers and what moved the
class moves none of its hosts. A class with fewer hosts in a check keeps its
level of the last check it had enough; a class that never had enough leaves
its hosts' own figures as they are.

Class events. A class's levels are a series of their own, judged by the
same rule: a class whose level moved beyond its band is a class event, once
for the class and not once per host. A host's noise, while its own checks
are few, leans on its class's typical noise (the median over the class's
hosts with HOST_NOISE_CHECKS checks or more, where CLASS_PRIOR_HOSTS hosts
have that many; else the fleet's).
"""

import collections
import datetime
import hashlib
import itertools
import math
from array import array
from dataclasses import dataclass, field
from typing import (Any, Dict, Iterable, List, Optional, Protocol, Sequence, Set, Tuple,
                    TypeVar, Union)

from . import analysis, context, digest, identity, model, rule
from .model import PHASES
from .rule import OK, REGRESSED, SUSPECT

MISSING, NEW = "missing", "new"
STEADY = OK
STATUS_OF_MARK = {status[0]: status for status in (OK, SUSPECT, REGRESSED)}
# Worst first: the order in which hosts are listed.
STATUS_ORDER = (REGRESSED, SUSPECT, OK, NEW, MISSING)

# A median of 8 hosts moves about 0.44 times one host's noise, so a host's
# figure against it is only about 9% noisier than its own, while whatever
# moved the whole class in that check is taken out.
CLASS_HOSTS = 8
CLASS_PRIOR_HOSTS = 5
# A class's rate of dips is taken as if this many more checks without one
# had been seen.
DIP_RATE_CHECKS = 100
HOST_NOISE_CHECKS = rule.HOST_NOISE_CHECKS
COUNTING_SHARE = 0.1
MISSING_SPACINGS = 1.5
DEFAULT_SPACING = 7.0
# A results file dated more than this after the time of reading is left out.
FUTURE_LIMIT = datetime.timedelta(days=1)
NO_CLASS = ""
# A walk kept after one of the last RESUME_CHECKS checks is gone on from.
RESUME_CHECKS = 3


class _Dated(Protocol):
    @property
    def started(self) -> Optional[datetime.datetime]: ...


_Run = TypeVar("_Run", bound=_Dated)


def in_order(runs: Iterable[_Run]) -> List[_Run]:
    """The runs sorted by their start time; ties keep the order given."""
    return sorted(runs, key=lambda run: run.started or datetime.datetime.min)


def in_future(runs: Iterable[_Run], now: datetime.datetime) -> List[_Run]:
    """The runs that started more than FUTURE_LIMIT after now: a root whose
    clock was wrong. They would pass for the latest check for good."""
    return [run for run in runs if run.started is not None and run.started > now + FUTURE_LIMIT]


@dataclass
class Check:
    """One of the fleet's checks: the days of one round of checks, with
    their runs, oldest first."""
    runs: List[digest.Digest]
    days: List[datetime.date]
    started: datetime.datetime        # the first run's start
    label: str                        # its first day that counts, "2024-11-05"
    roots: List[Optional[str]]        # the roots of its runs, each once
    hosts: int = 0                    # hosts checked in it

    @property
    def day(self) -> datetime.date:
        return self.days[0]

    @property
    def root(self) -> Optional[str]:
        return self.roots[0] if self.roots else None


@dataclass
class HostPhase:
    """One host in one phase: its figures by the fleet's checks, and its
    latest own check, judged."""
    host: str
    kind: model.PhaseKind
    own: "_Own" = field(repr=False)   # its own checks
    columns: List[int] = field(repr=False)   # per own check: the fleet check it is in
    width: int                        # the fleet's checks
    status: str                       # OK, SUSPECT, REGRESSED, MISSING or NEW
    verdict: rule.Verdict             # its latest check, judged (by its class-relative figure)
    latest: Optional[float] = None    # its latest check's figure, M/s as measured
    last_check: Optional[datetime.date] = None
    # Its status at each of its checks, as judged then: o, s, r; - without a figure.
    statuses: str = ""
    # Its class's level on the day of its latest check: against its peers
    # ("class") or its own figures ("own").
    peers: str = "own"
    class_change: Optional[float] = None    # percent: the class's level that day
    class_hosts: int = 0                    # hosts the level came from
    class_day: Optional[datetime.date] = None   # the day of that level (an earlier one, kept)
    why: str = ""

    @property
    def position(self) -> int:
        return PHASES.index(self.kind)

    @property
    def rates(self) -> List[Optional[float]]:
        """Per fleet check: its figure there (its last check in it)."""
        found: List[Optional[float]] = [None] * self.width
        for number, column in enumerate(self.columns):
            found[column] = self.own.figure(number, self.position)
        return found

    @property
    def repeat_rates(self) -> List[List[float]]:
        """Per fleet check: its figure in each repeat (of its last check in it)."""
        found: List[List[float]] = [[] for _ in range(self.width)]
        for number, column in enumerate(self.columns):
            found[column] = self.own.repeats(number, self.position)
        return found

    @property
    def marks(self) -> List[Optional[str]]:
        """Its status at each of its checks, per fleet check."""
        found: List[Optional[str]] = [None] * self.width
        for column, mark in zip(self.columns, self.statuses):
            if mark != "-":
                found[column] = STATUS_OF_MARK[mark]
        return found

    @property
    def check_days(self) -> List[datetime.date]:
        """The days of its own checks."""
        return self.own.check_days()

    @property
    def level(self) -> float:
        return 1.0 + (self.class_change or 0.0) / 100.0

    @property
    def reference(self) -> Optional[float]:
        """Its reference at its class's level of its latest check, M/s."""
        reference = self.verdict.reference
        return None if reference is None else reference * self.level

    @property
    def own_reference(self) -> Optional[float]:
        """Its reference as its own figures have it, before its class's level
        is applied: what the heat maps colour its checks against, so that a
        class that moved shows as it moved."""
        return self.verdict.reference

    @property
    def change(self) -> Optional[float]:
        return self.verdict.change

    @property
    def test(self) -> str:
        return self.verdict.test if self.status == REGRESSED else ""

    @property
    def noise_percent(self) -> Optional[float]:
        return self.verdict.noise

    @property
    def own_noise_percent(self) -> Optional[float]:
        return self.verdict.own_noise

    @property
    def noise_source(self) -> str:
        """"host", "blend", or where the prior came from: "class" or "fleet"."""
        source = self.verdict.noise_source
        if source == "own":
            return "host"
        if source == "prior":
            return self.verdict.prior_source or "fleet"
        return source

    @property
    def band_percent(self) -> Optional[float]:
        return self.verdict.band if self.verdict.reference is not None else None

    @property
    def band_source(self) -> str:
        return self.verdict.band_source

    @property
    def repeat_band_percent(self) -> Optional[float]:
        return self.verdict.run_band

    @property
    def checks(self) -> int:
        return self.verdict.checks

    @property
    def repeats(self) -> int:
        return self.verdict.repeats

    @property
    def repeats_below(self) -> int:
        return self.verdict.repeats_below

    @property
    def runs(self) -> int:
        """In how many of the runs the host had a figure in this phase."""
        return sum(len(rates) for rates in self.repeat_rates)

    @property
    def regressed(self) -> bool:
        return self.status == REGRESSED


@dataclass
class ClassPhase:
    """One hardware class in one phase: its levels, judged."""
    name: str                          # "" for hosts without hardware facts
    kind: model.PhaseKind
    hosts: int                         # hosts of the class
    status: str
    verdict: rule.Verdict
    levels: List[Tuple[datetime.date, float, int]]   # (day, level, hosts) per point
    since: Optional[datetime.date] = None   # the first day below its band
    statuses: str = ""                      # its status at each point, as judged then
    why: str = ""

    @property
    def change(self) -> Optional[float]:
        return self.verdict.change

    @property
    def regressed(self) -> bool:
        return self.status == REGRESSED


@dataclass
class History:
    checks: List[Check]               # the fleet's checks, oldest first
    runs: List[digest.Digest]         # every run, oldest first
    threshold: float
    hosts: List[str]                  # worst first
    by_host: Dict[str, List[HostPhase]]   # one record per phase kind, in PHASES order
    # What changed in a host's context (the record beside each results file)
    # between its earlier checks and its latest: context.context_changes.
    context_changes: Dict[str, List[dict]] = field(default_factory=dict)
    classes: Dict[str, str] = field(default_factory=dict)   # host -> hardware class, "" unknown
    fleet_noise: Dict[str, Optional[float]] = field(default_factory=dict)  # phase key -> median
    by_class: Dict[str, List[ClassPhase]] = field(default_factory=dict)    # judged classes
    latest_day: Optional[datetime.date] = None     # the fleet's latest check
    spacing: float = DEFAULT_SPACING               # days between a host's checks, usually
    missing_after: float = DEFAULT_SPACING * MISSING_SPACINGS
    aliases: Dict[str, List[str]] = field(default_factory=dict)   # host -> other spellings
    name_notes: List[str] = field(default_factory=list)   # short names kept apart
    # What changed among a class's hosts: (change, hosts it applies to)
    class_changes: Dict[str, List[Tuple[dict, int]]] = field(default_factory=dict)
    # host -> the start of its latest check (its first run that day)
    latest_started: Dict[str, datetime.datetime] = field(default_factory=dict)

    @property
    def records(self) -> List[HostPhase]:
        """Every record: by host, worst first, then by phase."""
        return [record for host in self.hosts for record in self.by_host[host]]

    def status(self, host: str) -> str:
        """The host's status: the worst of its phases'."""
        return min((record.status for record in self.by_host[host]), key=STATUS_ORDER.index)

    def with_status(self, status: str) -> List[str]:
        return [host for host in self.hosts if self.status(host) == status]

    def class_status(self, name: str) -> str:
        return min((record.status for record in self.by_class[name]), key=STATUS_ORDER.index)

    @property
    def class_events(self) -> List[str]:
        """The classes that moved (regressed first), by name."""
        moved = [name for name in self.by_class if self.class_status(name) in (REGRESSED, SUSPECT)]
        return sorted(moved, key=lambda name: (STATUS_ORDER.index(self.class_status(name)), name))

    @property
    def regressed(self) -> bool:
        """Whether a host regressed or a class event is confirmed: exit 3."""
        return any(record.regressed for record in self.records) or any(
            self.class_status(name) == REGRESSED for name in self.by_class)


# --- a host's checks ---------------------------------------------------------------

class _HostCheck:
    """A host's check: its runs of one day, with the host's figure in each
    and its change facts there."""
    __slots__ = ("day", "runs", "facts", "repeats")

    def __init__(self, day: datetime.date) -> None:
        self.day = day
        self.runs: List[int] = []                         # indices into the runs
        self.facts: List[Optional[digest.Facts]] = []     # per run, None: none known
        self.repeats: List[List[float]] = [[] for _ in PHASES]

    def figure(self, position: int) -> Optional[float]:
        return _median(self.repeats[position])


def _median(repeats: Sequence[float]) -> Optional[float]:
    """The median of a check's repeats (none is nan)."""
    if len(repeats) == 1:
        return repeats[0]
    return analysis.median_of_sorted(sorted(repeats))


class _Own:
    """A host's own checks so far, oldest first, in arrays: its checks'
    days, their runs (indices into the runs) and the facts of each, and its
    figures in each repeat, per phase."""
    __slots__ = ("days", "ends", "runs", "facts", "values", "value_ends")

    def __init__(self) -> None:
        self.days = array("i")                      # per check: its day's ordinal
        self.ends = array("i")                      # per check: the end of its runs
        self.runs = array("i")
        self.facts: List[Optional[digest.Facts]] = []   # per run
        self.values = [array("d") for _ in PHASES]      # per phase: the repeats' figures
        self.value_ends = [array("i") for _ in PHASES]  # per phase, per check: their end

    def add(self, check: _HostCheck) -> None:
        self.days.append(check.day.toordinal())
        self.runs.extend(check.runs)
        self.ends.append(len(self.runs))
        self.facts += check.facts
        for values, ends, repeats in zip(self.values, self.value_ends, check.repeats):
            values.extend(repeats)
            ends.append(len(values))

    def __len__(self) -> int:
        return len(self.days)

    def repeats(self, number: int, position: int) -> List[float]:
        ends = self.value_ends[position]
        return self.values[position][ends[number - 1] if number else 0:ends[number]].tolist()

    def figure(self, number: int, position: int) -> Optional[float]:
        return _median(self.repeats(number, position))

    def check_days(self) -> List[datetime.date]:
        return [datetime.date.fromordinal(day) for day in self.days]

    def last_day(self) -> datetime.date:
        return datetime.date.fromordinal(self.days[-1])

    def first_run_of_last(self) -> int:
        return self.runs[self.ends[-2] if len(self.ends) > 1 else 0]

    def facts_split(self) -> Tuple[List[Optional[digest.Facts]], List[Optional[digest.Facts]]]:
        """The facts of the runs of its earlier checks, and of its latest."""
        start = self.ends[-2] if len(self.ends) > 1 else 0
        return self.facts[:start], self.facts[start:]

    def plain(self, table: Dict[int, int], shared: List[digest.Facts]) -> Tuple[Any, ...]:
        """As plain values, its facts as indices into shared (table: by id)."""
        indices = digest.indexed(self.facts, table, shared)
        return (self.days.tobytes(), self.ends.tobytes(), self.runs.tobytes(), indices,
                [values.tobytes() for values in self.values],
                [ends.tobytes() for ends in self.value_ends])

    @classmethod
    def of(cls, plain: Sequence[Any], shared: Sequence[Optional[digest.Facts]]) -> "_Own":
        days, ends, runs, indices, values, value_ends = plain
        own = cls()
        own.days.frombytes(days)
        own.ends.frombytes(ends)
        own.runs.frombytes(runs)
        found = array("i")
        found.frombytes(indices)
        own.facts = [None if index < 0 else shared[index] for index in found]
        targets: List["array[Any]"] = [*own.values, *own.value_ends]
        for target, data in zip(targets, list(values) + list(value_ends)):
            target.frombytes(data)
        if not (len(own.ends) == len(own.days) == len(own.value_ends[0])
                and len(own.facts) == len(own.runs) and len(values) == len(PHASES)):
            raise ValueError("a host's checks whose parts differ in size")
        return own


def _day_checks(day: datetime.date, runs: Iterable[Tuple[int, digest.Digest]],
                names: identity.Identities) -> Dict[str, _HostCheck]:
    """{host: its check} of the runs of one day (index, digest), hosts by
    identity, in the order they are met."""
    found: Dict[str, _HostCheck] = {}
    shown = names.shown
    width = len(PHASES)
    for position, reduced in runs:
        hosts = [shown.get(name, name) for name in reduced.names]
        values, counts, facts = reduced.values, reduced.counts, reduced.facts
        if len(set(hosts)) < len(hosts):
            _merged_check(found, day, position, reduced, hosts)
            continue
        for index, host in enumerate(hosts):
            check = found.get(host)
            if check is None:
                check = found[host] = _HostCheck(day)
            check.runs.append(position)
            check.facts.append(facts[index] if facts else None)
            base = index * width
            for phase, repeats in enumerate(check.repeats):
                value = values[base + phase]
                # A figure, and not nan: a phase without one has a count below 0.
                if counts[base + phase] >= 0 and value == value:
                    repeats.append(value)
    return found


def _merged_check(found: Dict[str, _HostCheck], day: datetime.date, position: int,
                  reduced: digest.Digest, hosts: Sequence[str]) -> None:
    """Takes a run in which a host is reported under more than one spelling:
    its figure is the merge of theirs; its facts, the last spelling's that
    has some."""
    by_host: Dict[str, List[List[digest.Figure]]] = {}
    facts: Dict[str, Optional[digest.Facts]] = {}
    for index, host in enumerate(hosts):
        per_phase = by_host.setdefault(host, [[] for _ in PHASES])
        for phase, figure in enumerate(reduced.figures(index)):
            per_phase[phase].append(figure)
        own = reduced.facts[index] if reduced.facts else None
        if own is not None or host not in facts:
            facts[host] = own
    for host, per_phase in by_host.items():
        check = found.get(host)
        if check is None:
            check = found[host] = _HostCheck(day)
        check.runs.append(position)
        check.facts.append(facts[host])
        for phase, figures in enumerate(per_phase):
            value = (figures[0] if len(figures) == 1 else digest.merged(figures))[0]
            if value is not None and not math.isnan(value):
                check.repeats[phase].append(value)


def _spacing(days_by_host: Iterable[Sequence[datetime.date]]) -> float:
    """The median gap in days between a host's consecutive checks."""
    gaps = [float((later - earlier).days) for days in days_by_host
            for earlier, later in zip(days, days[1:])]
    median = analysis.median(gaps)
    return median if median else DEFAULT_SPACING


def _counting_days(hosts_by_day: Dict[datetime.date, Set[str]], spacing: float
                   ) -> List[datetime.date]:
    """The days that count for the fleet, oldest first: at least
    COUNTING_SHARE of the hosts checked in the spacing up to a day were
    checked on it."""
    days = sorted(hosts_by_day)
    counting = []
    window = datetime.timedelta(days=max(spacing, 1.0))
    for day in days:
        recent: Set[str] = set()
        for other in days:
            if day - window < other <= day:
                recent |= hosts_by_day[other]
        if len(hosts_by_day[day]) >= COUNTING_SHARE * len(recent):
            counting.append(day)
    return counting


def _fleet_checks(runs: Sequence[digest.Digest], days_of_runs: Sequence[datetime.date],
                  hosts_by_day: Dict[datetime.date, Set[str]], counting: Sequence[datetime.date],
                  spacing: float) -> Tuple[List[Check], Dict[datetime.date, int]]:
    """The fleet's checks, and the check each day belongs to."""
    starts: List[datetime.date] = []
    for before, day in zip([None] + list(counting), counting):
        if before is None or (day - before).days > spacing / 2.0:
            starts.append(day)
    of_day: Dict[datetime.date, int] = {}
    for day in sorted(hosts_by_day):
        index = 0
        while index + 1 < len(starts) and starts[index + 1] <= day:
            index += 1
        of_day[day] = index
    checks: List[Check] = []
    for index, first in enumerate(starts or [min(hosts_by_day)]):
        members = [position for position, day in enumerate(days_of_runs) if of_day[day] == index]
        days = sorted({days_of_runs[position] for position in members})
        roots = list(dict.fromkeys(runs[position].host for position in members))
        hosts = set().union(*(hosts_by_day[day] for day in days))
        checks.append(Check([runs[position] for position in members], days,
                            runs[members[0]].started or datetime.datetime.min,
                            first.isoformat(), roots, len(hosts)))
    return checks, of_day


# --- judging, day by day --------------------------------------------------------------

def _typical(noises: Iterable[Optional[float]]) -> Optional[float]:
    return analysis.median(noise for noise in noises if noise is not None)


def _dip_rates(priors: rule.Priors, counts: Sequence[int]) -> None:
    """Sets how often checks and runs dip from (dips, checks, run dips,
    runs): a few dips among a few checks are no rate yet, so the rate is
    taken as if DIP_RATE_CHECKS more checks without a dip had been seen."""
    checks_below, checks, runs_below, runs = counts
    priors.dip_rate = checks_below / float(checks + DIP_RATE_CHECKS)
    priors.run_dip_rate = runs_below / float(runs + DIP_RATE_CHECKS)


class _Phase:
    """Every host's and class's series in one phase, walked day by day."""

    def __init__(self, position: int, threshold: float, classes: Dict[str, str]) -> None:
        self.position = position
        self.threshold = threshold
        self.classes = classes
        self.series: Dict[str, rule.Series] = {}
        self.class_series: Dict[str, rule.Series] = {}
        self.levels: Dict[str, Tuple[float, int, datetime.date]] = {}   # class -> last level
        self.class_points: Dict[str, List[Tuple[datetime.date, float, int]]] = {}
        self.class_verdicts: Dict[str, rule.Verdict] = {}
        self.statuses: Dict[str, List[str]] = {}
        self.class_statuses: Dict[str, List[str]] = {}
        self.used: Dict[str, Tuple[float, int, Optional[datetime.date]]] = {}  # host's latest level
        # host -> (its own noise of checks, of runs, its checks), once it has two
        self.noises: Dict[str, Tuple[Optional[float], Optional[float], int]] = {}
        # host -> (dips, checks, run dips, runs) of its latest check
        self.dips: Dict[str, Tuple[int, int, int, int]] = {}
        self.fleet_noise: Optional[float] = None

    def plain(self) -> Tuple[Any, ...]:
        """The walk so far, as plain values (days as ordinals): restore
        goes on from it as this walk would."""
        def day(value: Optional[datetime.date]) -> Optional[int]:
            return None if value is None else value.toordinal()
        return (
            [(host, rule.series_plain(series)) for host, series in self.series.items()],
            [(name, rule.series_plain(series)) for name, series in self.class_series.items()],
            [(name, (level, hosts, day(when))) for name, (level, hosts, when)
             in self.levels.items()],
            [(name, [(day(when), level, hosts) for when, level, hosts in points])
             for name, points in self.class_points.items()],
            [(name, rule.verdict_plain(verdict)) for name, verdict in self.class_verdicts.items()],
            [(host, "".join(marks)) for host, marks in self.statuses.items()],
            [(name, "".join(marks)) for name, marks in self.class_statuses.items()],
            [(host, (level, hosts, day(when))) for host, (level, hosts, when) in self.used.items()],
            list(self.noises.items()), list(self.dips.items()), self.fleet_noise)

    def restore(self, plain: Sequence[Any]) -> None:
        def day(value: Optional[int]) -> Optional[datetime.date]:
            return None if value is None else datetime.date.fromordinal(value)
        (series, class_series, levels, class_points, class_verdicts, statuses, class_statuses,
         used, noises, dips, fleet_noise) = plain
        self.series = {host: rule.series_of(item) for host, item in series}
        self.class_series = {name: rule.series_of(item) for name, item in class_series}
        self.levels = {name: (level, hosts, datetime.date.fromordinal(when))
                       for name, (level, hosts, when) in levels}
        self.class_points = {name: [(datetime.date.fromordinal(when), level, hosts)
                                    for when, level, hosts in points]
                             for name, points in class_points}
        self.class_verdicts = {}
        for name, verdict in class_verdicts:
            found = rule.verdict_of(verdict)
            assert found is not None
            self.class_verdicts[name] = found
        self.statuses = {host: list(marks) for host, marks in statuses}
        self.class_statuses = {name: list(marks) for name, marks in class_statuses}
        self.used = {host: (level, hosts, day(when)) for host, (level, hosts, when) in used}
        self.noises = {host: tuple(values) for host, values in noises}  # type: ignore[misc]
        self.dips = {host: tuple(values) for host, values in dips}  # type: ignore[misc]
        self.fleet_noise = fleet_noise

    def _priors(self) -> Tuple[Dict[str, rule.Priors], rule.Priors]:
        mature = {host: noises for host, noises in self.noises.items()
                  if noises[2] >= HOST_NOISE_CHECKS}
        # A young fleet, where no host has enough checks of its own yet, takes
        # the median of what its hosts' few checks show.
        pool = mature or self.noises
        fleet = rule.Priors(_typical(noises[0] for noises in pool.values()),
                            _typical(noises[1] for noises in pool.values()), "fleet")
        self.fleet_noise = fleet.noise if mature else None
        by_class: Dict[str, List[Tuple[Optional[float], Optional[float], int]]] = {}
        for host, noises in mature.items():
            by_class.setdefault(self.classes.get(host, NO_CLASS), []).append(noises)
        # Hosts without hardware facts are the fleet as far as it is known.
        priors = {name: rule.Priors(_typical(noises[0] for noises in members),
                                    _typical(noises[1] for noises in members),
                                    "class" if name != NO_CLASS else "fleet")
                  for name, members in by_class.items() if len(members) >= CLASS_PRIOR_HOSTS}
        # How often the checks and the runs of a class, and of the fleet, dip,
        # over all their hosts; a class of too few checks takes the fleet's
        # (a class prior is only made of CLASS_PRIOR_HOSTS hosts or more).
        dips: Dict[str, List[int]] = {}
        whole = [0, 0, 0, 0]
        for host, counts in self.dips.items():
            total = dips.setdefault(self.classes.get(host, NO_CLASS), [0, 0, 0, 0])
            for index, count in enumerate(counts):
                total[index] += count
                whole[index] += count
        _dip_rates(fleet, whole)
        for name, prior in priors.items():
            prior.dip_rate, prior.run_dip_rate = fleet.dip_rate, fleet.run_dip_rate
            if name in dips:
                _dip_rates(prior, dips[name])
        return priors, fleet

    def check(self, first: datetime.date,
              days: Sequence[Tuple[datetime.date, Dict[str, "_HostCheck"]]]) -> None:
        """Judges one check of the fleet, its days in order: first each class's
        level in it, from its hosts' first figures in the check against their
        references before it, then each host against its class's level."""
        position = self.position
        ratios: Dict[str, List[float]] = {}
        seen: Set[str] = set()
        for _, checks in days:
            for host, check in checks.items():
                figure = check.figure(position)
                series = self.series.get(host)
                if figure is None or series is None or host in seen:
                    continue
                seen.add(host)
                reference = rule.median_of_sorted(series.checks.ordered)
                if reference is not None and rule.usable(reference) and math.isfinite(figure):
                    ratios.setdefault(self.classes.get(host, NO_CLASS), []).append(
                        figure / reference)
        for name, values in ratios.items():
            if len(values) >= CLASS_HOSTS:
                level = analysis.median(values)
                if level is not None and rule.usable(level):
                    self.levels[name] = (level, len(values), first)
                    points = self.class_points.setdefault(name, [])
                    points.append((first, level, len(values)))
                    series = self.class_series.setdefault(name, rule.Series(self.threshold))
                    verdict = series.judge(level, [], rule.Priors(), len(points) - 1)
                    self.class_verdicts[name] = verdict
                    self.class_statuses.setdefault(name, []).append(verdict.status[0])
        for _, checks in days:
            self._judge(first, checks)

    def _judge(self, first: datetime.date, checks: Dict[str, "_HostCheck"]) -> None:
        """Judges the hosts checked on one day of the check that began on first."""
        position = self.position
        priors, fleet = self._priors()
        for host, check in checks.items():
            name = self.classes.get(host, NO_CLASS)
            level, hosts, level_day = self.levels.get(name, (1.0, 0, None))
            self.used[host] = (level, hosts if level_day == first else 0, level_day)
            series = self.series.setdefault(host, rule.Series(self.threshold))
            figure = check.figure(position)
            verdict = series.judge(None if figure is None else figure / level,
                                   [value / level for value in check.repeats[position]],
                                   priors.get(name, fleet), series.seen)
            self.statuses.setdefault(host, []).append(
                verdict.status[0] if figure is not None else "-")
            if verdict.reference is not None:
                self.dips[host] = (verdict.dips, verdict.checks, verdict.run_dips,
                                   len(series.runs.ordered))
            own = series.checks_noise()
            count = len(series.checks.ordered)
            if own is not None and count >= 2:
                self.noises[host] = (own, own if len(series.runs.ordered) == count
                                     else series.runs_noise(), count)


class WalkStore(Protocol):
    """Where the walk over the checks is kept between runs (cache.Cache)."""

    def walk(self, key: str) -> Any: ...

    def keep_walk(self, key: str, plain: Any) -> None: ...


def build(runs: Iterable[Union[model.Run, digest.Digest]], threshold: float,
          missing_after: Optional[float] = None, kept: Optional[WalkStore] = None) -> History:
    """The History of runs or their digests (any order; each with a start
    time): a record per host and phase, and per judged class and phase, at
    the latest check. With kept, and digests that each have their key (read
    through the cache), the walk over the checks goes on from where an
    earlier build left it, when its checks are the same, and is kept in turn."""
    digests = [run if isinstance(run, digest.Digest) else digest.digest(run)
               for run in in_order(runs)]
    run_days = []
    for reduced in digests:
        if reduced.started is None:
            raise ValueError("%s has no start time" % reduced.path)
        run_days.append(reduced.started.date())
    names = _identities(digests)
    shown = names.shown
    # Each run's hosts, by identity, in the order of its names.
    mapped = [[shown.get(name, name) for name in reduced.names] for reduced in digests]
    hosts = list(dict.fromkeys(itertools.chain.from_iterable(mapped)))

    classes: Dict[str, str] = {}
    hosts_by_day: Dict[datetime.date, Set[str]] = {}
    runs_by_day: Dict[datetime.date, List[int]] = {}
    for position, (reduced, day, own_hosts) in enumerate(zip(digests, run_days, mapped)):
        # Oldest first: the newest class that is known wins.
        labels = reduced.classes
        classes.update(zip(itertools.compress(own_hosts, labels), filter(None, labels)))
        hosts_by_day.setdefault(day, set()).update(own_hosts)
        runs_by_day.setdefault(day, []).append(position)
    days = sorted(hosts_by_day)
    days_of_host: Dict[str, List[datetime.date]] = {}
    for day in days:
        for host in hosts_by_day[day]:
            days_of_host.setdefault(host, []).append(day)
    spacing = _spacing(days_of_host.values())
    del days_of_host
    counting = _counting_days(hosts_by_day, spacing)
    latest_day = counting[-1] if counting else (days[-1] if days else None)
    limit = missing_after if missing_after is not None else MISSING_SPACINGS * spacing
    checks, of_day = _fleet_checks(digests, run_days, hosts_by_day, counting, spacing) \
        if digests else ([], {})

    days_by_check: Dict[int, List[datetime.date]] = {}
    for day in days:
        days_by_check.setdefault(of_day[day], []).append(day)
    order = sorted(days_by_check)
    firsts = [checks[index].day if index < len(checks) else days_by_check[index][0]
              for index in order]
    walks = [_Phase(position, threshold, classes) for position in range(len(PHASES))]
    owns: Dict[str, _Own] = {}
    # The walk after each check, kept: the next run goes on from the last one
    # whose checks are still the same.
    keys = _walk_keys(threshold, order, firsts, days_by_check, runs_by_day, hosts_by_day,
                      digests, mapped, classes) \
        if kept is not None and all(reduced.key for reduced in digests) else []
    done = 0
    for count in range(len(keys), max(0, len(keys) - RESUME_CHECKS), -1):
        assert kept is not None
        restored = _restored(kept.walk(keys[count - 1]), threshold, classes)
        if restored is not None:
            (walks, owns), done = restored, count
            break
    for number in range(done, len(order)):
        if keys and number == len(order) - 1 and number > done:
            assert kept is not None
            kept.keep_walk(keys[number - 1], _kept(walks, owns))
        day_checks = []
        for day in days_by_check[order[number]]:
            found = _day_checks(day, ((position, digests[position])
                                      for position in runs_by_day[day]), names)
            day_checks.append((day, {host: found[host] for host in sorted(found)}))
        for walk in walks:
            walk.check(firsts[number], day_checks)
        for _, found in day_checks:
            for host, check in found.items():
                own = owns.get(host)
                if own is None:
                    own = owns[host] = _Own()
                own.add(check)
    if keys and done < len(order):
        assert kept is not None
        kept.keep_walk(keys[-1], _kept(walks, owns))

    columns_of = {day.toordinal(): of_day[day] for day in days}
    records: Dict[str, List[HostPhase]] = {host: [] for host in hosts}
    for host in hosts:
        own = owns[host]
        last = own.last_day()
        if latest_day is not None and (latest_day - last).days > limit:
            status = MISSING
        elif len(own) == 1:
            status = NEW
        else:
            status = ""
        columns = [columns_of[day] for day in own.days]
        for position, (kind, walk) in enumerate(zip(PHASES, walks)):
            series = walk.series[host]
            verdict = series.latest or rule.Verdict(0, None)
            level, class_hosts, class_day = walk.used.get(host, (1.0, 0, None))
            record = HostPhase(
                host, kind, own, columns, len(checks), status or verdict.status, verdict,
                latest=own.figure(len(own) - 1, position) if status != MISSING else None,
                last_check=last, statuses="".join(walk.statuses.get(host, [])),
                peers="class" if class_day is not None else "own",
                class_change=(level - 1) * 100 if class_day is not None else None,
                class_hosts=class_hosts, class_day=class_day)
            records[host].append(record)

    from . import why
    ordered = sorted(hosts, key=lambda host: _worst_first(records[host]))
    history = History(checks, digests, threshold, ordered, records, classes=classes,
                      fleet_noise={kind.key: walk.fleet_noise
                                   for kind, walk in zip(PHASES, walks)},
                      latest_day=latest_day, spacing=spacing, missing_after=limit,
                      aliases={host: names.aliases(host) for host in hosts
                               if names.aliases(host)},
                      name_notes=names.notes())
    history.context_changes = _context_changes(history, owns)
    for host in hosts:
        started = digests[owns[host].first_run_of_last()].started
        if started is not None:
            history.latest_started[host] = started
    members: Dict[str, List[str]] = {}
    for host in hosts:
        members.setdefault(classes.get(host, NO_CLASS), []).append(host)
    for name in sorted({name for walk in walks for name in walk.class_verdicts}):
        judged = []
        for kind, walk in zip(PHASES, walks):
            level_verdict = walk.class_verdicts.get(name)
            if level_verdict is None:
                continue
            points = walk.class_points[name]
            since = points[level_verdict.below_since][0] \
                if level_verdict.below_since is not None else None
            judged.append(ClassPhase(name, kind, len(members.get(name, [])),
                                     level_verdict.status, level_verdict, points, since,
                                     "".join(walk.class_statuses.get(name, []))))
        history.by_class[name] = judged
        history.class_changes[name] = _class_changes(history, members.get(name, []))
    for record in history.records:
        record.why = why.host_why(record, history)
    for name, judged in history.by_class.items():
        for class_record in judged:
            class_record.why = why.class_why(class_record, history)
    return history


def _walk_keys(threshold: float, order: Sequence[int], firsts: Sequence[datetime.date],
               days_by_check: Dict[int, List[datetime.date]],
               runs_by_day: Dict[datetime.date, List[int]],
               hosts_by_day: Dict[datetime.date, Set[str]], digests: Sequence[digest.Digest],
               mapped: Sequence[Sequence[str]], classes: Dict[str, str]) -> List[str]:
    """The key of the walk after each check: what the walk up to it depends
    on. The threshold; and of each check, its first day, its days, their
    runs (their keys in the cache, which hold the tool's identity, and the
    host each name of theirs stands for), and the class of each host."""
    running = hashlib.blake2b(("walk|%r" % threshold).encode(), digest_size=20)
    keys = []
    for index, first in zip(order, firsts):
        parts = [first.isoformat()]
        for day in days_by_check[index]:
            parts.append(day.isoformat())
            for position in runs_by_day[day]:
                parts.append(digests[position].key or "")
                parts += mapped[position]
            parts += ["%s\x1f%s" % (host, classes.get(host, NO_CLASS))
                      for host in sorted(hosts_by_day[day])]
        running.update("\x1e".join(parts).encode("utf-8", "surrogatepass"))
        keys.append(running.copy().hexdigest())
    return keys


def _kept(walks: Sequence[_Phase], owns: Dict[str, _Own]) -> Tuple[Any, ...]:
    """The walk and the hosts' checks so far, as plain values."""
    table: Dict[int, int] = {}
    shared: List[digest.Facts] = []
    hosts = [(host, own.plain(table, shared)) for host, own in owns.items()]
    return ([walk.plain() for walk in walks], hosts, shared)


def _restored(plain: Any, threshold: float, classes: Dict[str, str]
              ) -> Optional[Tuple[List[_Phase], Dict[str, _Own]]]:
    """The walks and the hosts' checks of a kept walk; None when there is
    none, or it is not one."""
    if plain is None:
        return None
    walks = [_Phase(position, threshold, classes) for position in range(len(PHASES))]
    try:
        states, hosts, shared = plain
        if len(states) != len(walks):
            return None
        for walk, state in zip(walks, states):
            walk.restore(state)
        table = [digest.shared_facts(tuple(facts)) for facts in shared]
        owns = {host: _Own.of(own, table) for host, own in hosts}
    except (ValueError, TypeError, KeyError, IndexError, OverflowError, AttributeError):
        return None
    return walks, owns


def _identities(digests: Sequence[digest.Digest]) -> identity.Identities:
    """The hosts of the runs' names: each name counted once per run, the
    names given oldest first, each at its newest run (the newest wins a tie)."""
    counted: "collections.Counter[str]" = collections.Counter()
    newest: Dict[str, int] = {}
    for position, reduced in enumerate(digests):
        counted.update(reduced.names)
        newest.update({name: position for name in reduced.names})
    return identity.identify((name, counted[name])
                             for name in sorted(counted, key=newest.__getitem__))


def _worst_change(records: Iterable[HostPhase]) -> float:
    changes = [record.change for record in records if record.change is not None
               and not math.isnan(record.change)]
    return min(changes) if changes else math.inf


def _worst_first(records: List[HostPhase]) -> Tuple[int, float]:
    status = min((record.status for record in records), key=STATUS_ORDER.index)
    return (STATUS_ORDER.index(status), _worst_change(records))


def _context_changes(history: History, owns: Dict[str, _Own]) -> Dict[str, List[dict]]:
    """What changed under each host judged between its earlier checks and
    its latest."""
    found = {}
    for host in history.hosts:
        if history.by_host[host][0].status in (MISSING, NEW):
            continue
        earlier, latest = owns[host].facts_split()
        changes = context.changes_in_order(
            [facts for facts in earlier if facts is not None],
            next((facts for facts in reversed(latest) if facts is not None), None))
        if changes:
            found[host] = changes
    return found


def _class_changes(history: History, hosts: Sequence[str]) -> List[Tuple[dict, int]]:
    """The changes of the class's hosts, each with how many hosts it applies
    to, most common first."""
    counted: Dict[Tuple[str, str, str], Tuple[dict, int]] = {}
    for host in hosts:
        for change in history.context_changes.get(host, []):
            key = (change["fact"], str(change["before"]), str(change["after"]))
            kept = counted.get(key)
            counted[key] = (change, (kept[1] if kept else 0) + 1)
    return sorted(counted.values(), key=lambda pair: -pair[1])
