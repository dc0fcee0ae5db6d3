"""The runs' figures in the OpenMetrics text format, for node_exporter's
textfile collector: one gauge per worker and phase, the root's baseline, each
phase's total and improvement, and the run's start time.

Every series carries the run's root host ("root") and start ("started"), so
that several runs can stand in one file; a periodic job writes only the
newest run of each root (--latest)."""

import math
import time

from . import analysis
from .model import PHASES
from .paths import shown_path

PREFIX = "vellastron_"

# name, help text, label names, in the order written
FAMILIES = (
    ("worker_rate_millions_per_second",
     "A worker's rate in a cluster phase, in millions of operations per second.",
     ("root", "started", "host", "rank", "phase")),
    ("worker_relative_to_median_ratio",
     "A worker's rate as a fraction of its phase's median over all workers.",
     ("root", "started", "host", "rank", "phase")),
    ("baseline_rate_millions_per_second",
     "The root's own rate in the baseline run, in millions of operations per second.",
     ("root", "started", "phase")),
    ("phase_total_rate_millions_per_second",
     "The sum of the workers' rates in a cluster phase, in millions of operations per second.",
     ("root", "started", "phase")),
    ("phase_improvement_ratio",
     "A cluster phase's total rate as a multiple of the root's baseline rate.",
     ("root", "started", "phase")),
    ("run_processes",
     "The number of processes of the run's job.",
     ("root", "started")),
    ("run_start_timestamp_seconds",
     "When the run's report started, in seconds since the epoch (the root's local time "
     "read in this machine's time zone).",
     ("root", "started")),
)


def escape_label(value):
    """A label value as the text format wants it: backslash, double quote and
    line feed escaped; any other character as it is (UTF-8 on output)."""
    return value.replace("\\", "\\\\").replace("\"", "\\\"").replace("\n", "\\n")


def number(value):
    if value is None:
        return None
    if math.isnan(value):
        return "NaN"
    if math.isinf(value):
        return "+Inf" if value > 0 else "-Inf"
    return repr(float(value))


def _run_labels(run):
    root = run.host if run.host is not None else shown_path(run.path)
    started = run.started.isoformat() if run.started is not None else ""
    return (root, started)


def latest_runs(runs):
    """The newest run of each root host, in the order the roots first appear;
    runs without a start time count as the oldest."""
    newest = {}
    for run in runs:
        root = _run_labels(run)[0]
        kept = newest.get(root)
        if kept is None or (run.started is not None
                            and (kept.started is None or run.started >= kept.started)):
            newest[root] = run
    return list(newest.values())


def _samples(run):
    """(family, label values, value) of one run."""
    common = _run_labels(run)
    for kind in PHASES:
        yield ("baseline_rate_millions_per_second", common + (kind.key,),
               run.baseline[kind.key].millions)
    for phase in run.phases:
        reference = analysis.phase_median(phase)
        for worker in phase.workers:
            labels = common + (worker.host, str(worker.rank), phase.kind.key)
            yield "worker_rate_millions_per_second", labels, worker.millions
            ratio = analysis.relative(worker.millions, reference)
            if ratio is not None:
                yield "worker_relative_to_median_ratio", labels, ratio
        yield ("phase_total_rate_millions_per_second", common + (phase.kind.key,),
               phase.summary.total_millions)
        yield "phase_improvement_ratio", common + (phase.kind.key,), phase.summary.improvement
    yield "run_processes", common, float(run.processes)
    if run.started is not None:
        yield "run_start_timestamp_seconds", common, time.mktime(run.started.timetuple())


def write(runs, stream):
    """Writes the runs' metrics; a series met twice (the same root, start and
    labels) is written once, from the first run that has it."""
    by_family = {name: [] for name, _, _ in FAMILIES}
    seen = set()
    for run in runs:
        for family, labels, value in _samples(run):
            if (family, labels) in seen:
                continue
            seen.add((family, labels))
            by_family[family].append((labels, value))
    for name, help_text, label_names in FAMILIES:
        samples = by_family[name]
        if not samples:
            continue
        stream.write("# HELP %s%s %s\n" % (PREFIX, name, help_text))
        stream.write("# TYPE %s%s gauge\n" % (PREFIX, name))
        for labels, value in samples:
            pairs = ",".join('%s="%s"' % (label, escape_label(text))
                             for label, text in zip(label_names, labels))
            stream.write("%s%s{%s} %s\n" % (PREFIX, name, pairs, number(value)))
    stream.write("# EOF\n")
