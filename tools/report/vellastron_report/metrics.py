"""The runs' figures and the history's verdicts in the OpenMetrics text
format, for node_exporter's textfile collector.

The figures: one gauge per worker and phase, the root's baseline, each
phase's total and improvement, and the run's start time. Several runs in one
output are told apart by the run's root host ("root") and start ("started").
A periodic job writes only the newest run of each root (--latest); then each
series is labelled by what it measures alone (host, rank and phase; root for
the root's own figures), so that one worker's rate stays one series from
week to week, and the start is a gauge of its own.

The verdicts (--history): per host and phase its status, change and noise
as history finds them, each host's last check, how many hosts are missing,
and when the latest check started. With Slurm's nodes (--slurm), also
which of the fleet's nodes drain set aside and since when, and the nodes in
a re-check's reservation.
"""

import datetime
import math
import time
from typing import (TYPE_CHECKING, Any, Dict, Iterable, Iterator, List, Optional, Sequence,
                    TextIO, Tuple)

from . import analysis, identity
from .history import MISSING, OK, REGRESSED, SUSPECT, History
from .model import PHASES, Run
from .paths import shown_path

if TYPE_CHECKING:
    from .drain import Drained

PREFIX = "vellastron_"

# Which label names each family carries, by label set.
RUN = ("root", "started")
FIGURES = (
    ("worker_rate_millions_per_second",
     "A worker's rate in a cluster phase, in millions of operations per second.", "worker"),
    ("worker_relative_to_median_ratio",
     "A worker's rate as a fraction of its phase's median over all workers.", "worker"),
    ("baseline_rate_millions_per_second",
     "The root's own rate in the baseline run, in millions of operations per second.",
     "phase"),
    ("phase_total_rate_millions_per_second",
     "The sum of the workers' rates in a cluster phase, in millions of operations per second.",
     "phase"),
    ("phase_improvement_ratio",
     "A cluster phase's total rate as a multiple of the root's baseline rate.", "phase"),
    ("run_processes", "The number of processes of the run's job.", "run"),
    ("run_start_timestamp_seconds",
     "When the run's report started, in seconds since the epoch (the root's local time "
     "read in this machine's time zone).", "run"),
)
# The label names of each kind of series: with every run told apart, and as
# --latest writes them.
LABELS = {"worker": (RUN + ("host", "rank", "phase"), ("host", "rank", "phase")),
          "phase": (RUN + ("phase",), ("root", "phase")),
          "run": (RUN, ("root",))}

# The value of vellastron_host_status for each status that has one.
STATUS_VALUES = {OK: 0, SUSPECT: 1, REGRESSED: 2}
VERDICTS = (
    ("host_status",
     "A host's verdict in a phase against its own past: 0 ok, 1 suspect, 2 regressed.",
     ("host", "phase")),
    ("host_change_ratio",
     "A host's latest rate in a phase against its own reference, as a fraction "
     "(-0.25: 25% slower).", ("host", "phase")),
    ("host_noise_ratio",
     "A host's run-to-run noise in a phase, as a fraction of its reference.",
     ("host", "phase")),
    ("host_last_seen_timestamp_seconds",
     "The start of the latest check in which the host ran, in seconds since the epoch.",
     ("host",)),
    ("hosts_missing",
     "How many hosts seen in earlier checks are missing from the latest check.", ()),
    ("check_start_timestamp_seconds",
     "When the fleet's latest check started, in seconds since the epoch.", ()),
    ("missing_after_seconds",
     "A host whose latest check is older than the fleet's latest check by more than this "
     "is missing.", ()),
    ("class_status",
     "A hardware class's verdict in a phase against its own past (a class event): 0 ok, "
     "1 suspect, 2 regressed.", ("class", "phase")),
    ("class_change_ratio",
     "A hardware class's latest level in a phase against its reference, as a fraction "
     "(-0.15: its hosts 15% slower).", ("class", "phase")),
    ("node_drained",
     "A Slurm node of the fleet: 1 drained by vellastron-report drain (its reason starts "
     "with vellastron:), 0 not.", ("node", "host")),
    ("node_drained_since_timestamp_seconds",
     "When vellastron-report first drained the node (the day its reason gives), in seconds "
     "since the epoch.", ("node", "host")),
    ("node_reserved_since_timestamp_seconds",
     "A node in vellastron-report recheck's reservation: when the reservation started. A "
     "re-check deletes it when done; one that stays is a re-check that stopped.",
     ("node", "reservation")),
)


def escape_label(value: str) -> str:
    """A label value as the text format wants it: backslash, double quote and
    line feed escaped; any other character as it is (UTF-8 on output)."""
    return value.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n")


def number(value: Optional[float]) -> Optional[str]:
    if value is None:
        return None
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "+Inf" if value > 0 else "-Inf"
    return repr(float(value))


def timestamp(started: datetime.datetime) -> float:
    """A start time (the root's local time) in seconds since the epoch."""
    return time.mktime(started.timetuple())


def _root(run: Run) -> str:
    return run.host if run.host is not None else shown_path(run.path)


def _run_labels(run: Run) -> Tuple[str, str]:
    return (_root(run), run.started.isoformat() if run.started is not None else "")


def _newer(run: Run, kept: Optional[Run]) -> bool:
    """Whether run is newer than kept; runs without a start time count as the
    oldest, and of two of one start the later given wins."""
    return kept is None or (run.started is not None
                            and (kept.started is None or run.started >= kept.started))


def latest_runs(runs: Iterable[Run]
                ) -> Tuple[List[Run], Dict[str, Run], identity.Identities]:
    """What --latest publishes: each host's newest run, by the host names'
    identities, and of each root the newest of those; the runs newest first,
    host -> its newest run, and the identities. A root whose hosts have all
    been measured since by others no longer publishes anything."""
    # Oldest first, so that of two spellings reported as often the newer wins.
    runs = sorted(runs, key=lambda run: run.started or datetime.datetime.min)
    counted: Dict[str, int] = {}
    for run in runs:
        for host in _hosts(run):
            counted[host] = counted.get(host, 0) + 1
    names = identity.identify(counted.items())
    newest: Dict[str, Run] = {}
    for run in runs:
        for host in {names.host(name) for name in _hosts(run)}:
            if _newer(run, newest.get(host)):
                newest[host] = run
    by_root: Dict[str, Run] = {}
    for run in newest.values():
        if _newer(run, by_root.get(_root(run))):
            by_root[_root(run)] = run
    chosen = sorted(by_root.values(), key=lambda run: run.started or datetime.datetime.min,
                    reverse=True)
    return chosen, newest, names


def _hosts(run: Run) -> List[str]:
    """The hosts whose newest run a run can be: its workers' (the root's own
    figures go with them), or the root's when it ran alone."""
    hosts = list(dict.fromkeys(worker.host for phase in run.phases for worker in phase.workers))
    return hosts or ([run.host] if run.host is not None else [])


def _samples(run: Run, latest: bool, newest: Optional[Dict[str, Run]] = None,
             names: Optional[identity.Identities] = None
             ) -> Iterator[Tuple[str, tuple, float]]:
    """(family, label values, value) of one run; the worker's and phase's
    label values as the kind of series wants them. With newest (host -> its
    newest run), only the workers of the hosts whose newest run this is, each
    under its host's name."""
    root, started = _run_labels(run)
    run_labels = (root,) if latest else (root, started)
    worker_prefix = () if latest else (root, started)
    for kind in PHASES:
        yield ("baseline_rate_millions_per_second", run_labels + (kind.key,),
               run.baseline[kind.key].millions)
    for phase in run.phases:
        reference = analysis.phase_median(phase)
        for worker in phase.workers:
            host = names.host(worker.host) if names else worker.host
            if newest is not None and newest.get(host) is not run:
                continue
            labels = worker_prefix + (host, str(worker.rank), phase.kind.key)
            yield "worker_rate_millions_per_second", labels, worker.millions
            ratio = analysis.relative(worker.millions, reference)
            if ratio is not None:
                yield "worker_relative_to_median_ratio", labels, ratio
        yield ("phase_total_rate_millions_per_second", run_labels + (phase.kind.key,),
               phase.summary.total_millions)
        yield "phase_improvement_ratio", run_labels + (phase.kind.key,), phase.summary.improvement
    yield "run_processes", run_labels, float(run.processes)
    if run.started is not None:
        yield "run_start_timestamp_seconds", run_labels, timestamp(run.started)


def _write_families(families: Iterable[Tuple[str, str, Sequence[str]]],
                    by_family: Dict[str, List[Tuple[tuple, float]]], stream: TextIO) -> None:
    for name, help_text, label_names in families:
        samples = by_family[name]
        if not samples:
            continue
        stream.write("# HELP %s%s %s\n" % (PREFIX, name, help_text))
        stream.write("# TYPE %s%s gauge\n" % (PREFIX, name))
        for labels, value in samples:
            pairs = ",".join('%s="%s"' % (label, escape_label(text))
                             for label, text in zip(label_names, labels))
            stream.write("%s%s%s %s\n" % (PREFIX, name, "{%s}" % pairs if pairs else "",
                                          number(value)))
    stream.write("# EOF\n")


def write(runs: Iterable[Run], stream: TextIO, latest: bool = False) -> None:
    """Writes the runs' metrics: every run told apart by its root and start,
    or with latest, the newest run of each root labelled by what each series
    measures. A series met twice is written once, from the first run that
    has it (with latest, the newest)."""
    newest: Optional[Dict[str, Run]] = None
    names: Optional[identity.Identities] = None
    if latest:
        runs, newest, names = latest_runs(runs)
    by_family: Dict[str, List[Tuple[tuple, float]]] = {name: [] for name, _, _ in FIGURES}
    seen = set()
    for run in runs:
        for family, labels, value in _samples(run, latest, newest, names):
            if (family, labels) in seen:
                continue
            seen.add((family, labels))
            by_family[family].append((labels, value))
    families = [(name, help_text, LABELS[kind][1 if latest else 0])
                for name, help_text, kind in FIGURES]
    _write_families(families, by_family, stream)


def _ratio(percent: Any) -> Optional[float]:
    if percent is None or isinstance(percent, str):
        # None, or JSON's spelling of infinity and not-a-number: no ratio.
        return None
    return percent / 100.0


def write_history(history: History, records: Iterable[Dict[str, Any]], stream: TextIO,
                  nodes: Optional[Sequence["Drained"]] = None) -> None:
    """Writes the verdicts of a history: records are history_report's, one
    per host and phase; nodes, drain.drained_nodes's, the Slurm nodes."""
    by_family: Dict[str, List[Tuple[tuple, float]]] = {name: [] for name, _, _ in VERDICTS}
    for record in records:
        labels = (record["host"], record["phase"])
        status = STATUS_VALUES.get(record["status"])
        if status is None:
            continue  # missing or new: no verdict
        by_family["host_status"].append((labels, float(status)))
        for family, field in (("host_change_ratio", "change_percent"),
                              ("host_noise_ratio", "noise_percent")):
            ratio = _ratio(record.get(field))
            if ratio is not None:
                by_family[family].append((labels, ratio))
    missing = 0
    for host, seen in last_seen(history):
        by_family["host_last_seen_timestamp_seconds"].append(((host,), timestamp(seen)))
        missing += history.status(host) == MISSING
    by_family["hosts_missing"].append(((), float(missing)))
    by_family["check_start_timestamp_seconds"].append(((), timestamp(latest_start(history))))
    by_family["missing_after_seconds"].append(((), history.missing_after * 86400.0))
    for name, judged in history.by_class.items():
        for phase in judged:
            labels = (name, phase.kind.key)
            by_family["class_status"].append((labels, float(STATUS_VALUES[phase.status])))
            ratio = _ratio(phase.change)
            if ratio is not None:
                by_family["class_change_ratio"].append((labels, ratio))
    for node in nodes or ():
        labels = (node.node, node.host)
        by_family["node_drained"].append((labels, float(node.drained)))
        if node.drained and node.since is not None:
            by_family["node_drained_since_timestamp_seconds"].append(
                (labels, timestamp(datetime.datetime.combine(node.since, datetime.time()))))
        if node.reservation is not None and node.reserved_since is not None:
            by_family["node_reserved_since_timestamp_seconds"].append(
                ((node.node, node.reservation), timestamp(node.reserved_since)))
    _write_families(VERDICTS, by_family, stream)


def latest_start(history: History) -> datetime.datetime:
    """When the fleet's latest check started: the first run of its latest
    day that counts."""
    latest = history.checks[-1]
    day = history.latest_day
    starts = [run.started for run in latest.runs
              if run.started is not None and (day is None or run.started.date() == day)]
    return min(starts) if starts else latest.started


def last_seen(history: History) -> List[Tuple[str, datetime.datetime]]:
    """(host, the start of its latest check: its first run that day) for
    every host of the history, in the history's order."""
    seen = history.latest_started
    return [(host, seen[host]) for host in history.hosts if host in seen]
