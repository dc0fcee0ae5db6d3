"""What show, slow and compare print: a run's table, its JSON and CSV
records, the slow hosts and workers, the comparison of two runs, and a run's
context under its table. The figures are spelled by formats.py."""

import csv
import os
from typing import Any, Dict, List, Optional, Sequence, TextIO, Tuple

from . import analysis, context
from .analysis import Comparison, HostVerdict, SlowWorker
from .formats import csv_figure, figure, json_number, percent_text, plural, ratio_text, \
    render_columns
from .model import PHASES, PhaseKind, Run
from .paths import shown_path


def run_title(run: Run) -> str:
    details = []
    if run.host is not None:
        details.append("host %s" % run.host)
    if run.started is not None:
        details.append("started %s" % run.started.strftime("%Y-%m-%d %H:%M:%S"))
    details.append("%d process%s" % (run.processes, "" if run.processes == 1 else "es"))
    details.append(run.source)
    return "%s\n  %s" % (shown_path(run.path), ", ".join(details))


def run_table(run: Run) -> str:
    """One run as a table: the phases as column groups, one row per worker
    (rank, host, millions per second, MB/s where the phase has it, and the
    rate against the phase's median), the root's baseline first and the
    phase summaries last."""
    group_row: List[Optional[str]] = ["", ""]
    column_row = ["rank", "host"]
    for kind in PHASES:
        columns = ["M/s", "MB/s", "rel"] if kind.has_mb else ["M/s", "rel"]
        group_row += [kind.name] + [None] * (len(columns) - 1)
        column_row += columns

    def cells(values: Tuple[str, str, str], kind: PhaseKind) -> List[str]:
        millions, mb, rel = values
        return [millions, mb, rel] if kind.has_mb else [millions, rel]

    root_row = ["0", "%s (root, baseline)" % (run.host if run.host is not None else "?")]
    for kind in PHASES:
        measured = run.baseline[kind.key]
        root_row += cells((figure(measured.millions), figure(measured.mb), ""), kind)
    rows = [root_row]

    medians = {phase.kind.key: analysis.phase_median(phase) for phase in run.phases}
    for index in range(run.processes - 1):
        first = run.phases[0].workers[index]
        row = [str(first.rank), first.host]
        for phase in run.phases:
            worker = phase.workers[index]
            rel = analysis.relative(worker.millions, medians[phase.kind.key])
            row += cells((figure(worker.millions), figure(worker.mb), ratio_text(rel)),
                         phase.kind)
        rows.append(row)

    if run.phases:
        summary_rows = [("median", lambda phase: (medians[phase.kind.key], None)),
                        ("total", lambda phase: (phase.summary.total_millions,
                                                 phase.summary.total_mb)),
                        ("improvement (times)", lambda phase: (phase.summary.improvement, None)),
                        ("average", lambda phase: (phase.summary.average_millions,
                                                   phase.summary.average_mb))]
        for label, values in summary_rows:
            row = ["", label]
            for phase in run.phases:
                millions, mb = values(phase)
                row += cells((figure(millions), "" if mb is None else figure(mb), ""),
                             phase.kind)
            rows.append(row)

    legend = ("M/s: millions of operations per second; rel: rate / the phase's median "
              "worker rate")
    if not run.phases:
        legend += "\nno cluster phases: a job of one process measures the root only"
    table = render_columns([group_row, column_row], rows, 2)
    return "%s\n\n%s\n\n%s" % (run_title(run), table, legend)


# --- records -----------------------------------------------------------------

def run_text(run: Run) -> str:
    """What show prints for one run: its table, then its context when the run
    has a record."""
    return "\n".join([run_table(run)] + (context_lines(run.context) if run.context else []))


def run_record(run: Run) -> Dict[str, Any]:
    """A run as plain data: what show --json writes for each file."""
    record: Dict[str, Any] = {
        "file": shown_path(run.path),
        "source": run.source,
        "host": run.host,
        "started": run.started.isoformat() if run.started is not None else None,
        "processes": run.processes,
        "context": run.context,
        "baseline": {},
        "phases": {},
    }
    for kind in PHASES:
        measured = run.baseline[kind.key]
        record["baseline"][kind.key] = {
            "seconds": json_number(measured.seconds),
            "millions_per_sec": json_number(measured.millions),
            "mb_per_sec": json_number(measured.mb),
        }
    for phase in run.phases:
        reference = analysis.phase_median(phase)
        summary = phase.summary
        record["phases"][phase.kind.key] = {
            "median_millions_per_sec": json_number(reference),
            "workers": [{
                "rank": worker.rank,
                "host": worker.host,
                "seconds": json_number(worker.seconds),
                "millions_per_sec": json_number(worker.millions),
                "mb_per_sec": json_number(worker.mb),
                "relative_to_median": json_number(analysis.relative(worker.millions, reference)),
            } for worker in phase.workers],
            "summary": {
                "total_millions_per_sec": json_number(summary.total_millions),
                "total_mb_per_sec": json_number(summary.total_mb),
                "improvement": json_number(summary.improvement),
                "average_millions_per_sec": json_number(summary.average_millions),
                "average_mb_per_sec": json_number(summary.average_mb),
            },
        }
    return record


def run_records(runs: Sequence[Run]) -> List[Dict[str, Any]]:
    return [run_record(run) for run in runs]


CSV_COLUMNS = ["file", "run_host", "started", "processes", "phase", "row", "rank", "host",
               "seconds", "millions_per_sec", "mb_per_sec", "relative_to_median",
               "improvement"]


def write_csv(runs: Sequence[Run], stream: TextIO) -> None:
    """The same records, one row per figure group: "baseline" (the root's own
    measurement), "worker", "total" (with the phase's improvement) and
    "average"."""
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    for run in runs:
        common = [shown_path(run.path), run.host or "",
                  run.started.isoformat() if run.started is not None else "", run.processes]
        for kind in PHASES:
            measured = run.baseline[kind.key]
            writer.writerow(common + [kind.key, "baseline", 0, run.host or "",
                                      csv_figure(measured.seconds),
                                      csv_figure(measured.millions),
                                      csv_figure(measured.mb), "", ""])
        for phase in run.phases:
            reference = analysis.phase_median(phase)
            for worker in phase.workers:
                writer.writerow(common + [
                    phase.kind.key, "worker", worker.rank, worker.host,
                    csv_figure(worker.seconds), csv_figure(worker.millions),
                    csv_figure(worker.mb),
                    csv_figure(analysis.relative(worker.millions, reference)), ""])
            summary = phase.summary
            writer.writerow(common + [phase.kind.key, "total", "", "", "",
                                      csv_figure(summary.total_millions),
                                      csv_figure(summary.total_mb), "",
                                      csv_figure(summary.improvement)])
            writer.writerow(common + [phase.kind.key, "average", "", "", "",
                                      csv_figure(summary.average_millions),
                                      csv_figure(summary.average_mb), "", ""])


# --- slow --------------------------------------------------------------------

def _ranks_text(ranks: Sequence[int]) -> str:
    return "rank%s %s" % ("s" if len(ranks) > 1 else "", ",".join(str(r) for r in ranks))


def _class_text(name: Optional[str]) -> str:
    return name or "hosts without hardware facts"


def slow_text(run: Run, verdict: HostVerdict, threshold: float,
              workers: Optional[Sequence[SlowWorker]] = None) -> str:
    """A verdict per host: one line per slow host and phase, then a line that
    counts the healthy hosts. workers, when given, are the slow workers of
    slow_workers, listed rank by rank after the hosts."""
    lines = [shown_path(run.path)]
    if not run.phases:
        lines.append("  no cluster phases (1 process): no worker to compare")
        return "\n".join(lines)
    for phase, reference in verdict.unusable:
        why = ("no rate is a number" if reference is None else
               "the phase's median is %s M/s, not a finite positive rate" % figure(reference))
        lines.append("  %s: no worker compared: %s" % (phase.kind.name, why))
    # Hosts of several hardware classes: each is held against its own class.
    classes = sorted(set(verdict.classes.values()))
    by_class = len(classes) > 1
    if by_class:
        lines.append("  %d hardware classes, each host against its own class's median:"
                     % len(classes))
        for name in classes:
            members = [host for host in verdict.hosts if verdict.classes[host] == name]
            lines.append("    %s: %s" % (_class_text(name), plural(len(members), "host")))
    if verdict.slow:
        lines.append("  slow, more than %g%% below the %s median (a host counts with the "
                     "median of its workers):" % (threshold, "class's" if by_class
                                                  else "phase's"))
        rows, previous = [], None
        order = {host: index for index, host in enumerate(verdict.hosts)}
        for item in sorted(verdict.slow, key=lambda item: (order[item.host], item.scope)):
            label = item.host if item.scope == "host" else "%s (%s alone)" % (
                item.host, _ranks_text(item.ranks))
            rows.append(["" if label == previous else label, item.phase.kind.name,
                         figure(item.millions) + " M/s",
                         # A slow host is below a usable median.
                         "%.1f%% below" % (item.percent_below or 0.0),
                         "median " + figure(item.median) + " M/s"]
                        + (["of " + _class_text(item.class_name)] if by_class else []))
            previous = label
        lines += ["    " + line for line in render_columns([], rows, 2).split("\n")]
    slow_hosts = {item.host for item in verdict.slow if item.scope == "host"}
    with_slow_worker = {item.host for item in verdict.slow} - slow_hosts
    healthy = len(verdict.hosts) - len(slow_hosts) - len(with_slow_worker)
    if verdict.slow:
        counts = ["%s slow" % plural(len(slow_hosts), "host")] if slow_hosts else []
        if with_slow_worker:
            counts.append("%s with a slow worker" % plural(
                len(with_slow_worker), "other host" if slow_hosts else "host"))
        lines.append("  %s, %s healthy" % (", ".join(counts), plural(healthy, "host")))
    else:
        lines.append("  no slow host: none of the %s more than %g%% below its phase's median"
                     % (plural(healthy, "host"), threshold))
    if workers:
        lines.append("  slow workers, more than %g%% below the phase's median:" % threshold)
        rows = [["rank %d" % item.worker.rank, item.worker.host, item.phase.kind.name,
                 figure(item.worker.millions) + " M/s",
                 "%.1f%% below" % item.percent_below,
                 "median " + figure(item.median) + " M/s"] for item in workers]
        lines += ["    " + line for line in render_columns([], rows, 3).split("\n")]
    return "\n".join(lines)


def slow_records(run: Run, verdict: HostVerdict) -> List[Dict[str, Any]]:
    """The verdict as plain data: one record per slow host and phase."""
    return [{"file": shown_path(run.path),
             "host": item.host,
             "phase": item.phase.kind.key,
             "scope": item.scope,
             "ranks": item.ranks,
             "millions_per_sec": json_number(item.millions),
             "median_millions_per_sec": json_number(item.median),
             "percent_below": json_number(item.percent_below),
             "class": item.class_name} for item in verdict.slow]


# --- compare -----------------------------------------------------------------

def compare_text(old: Run, new: Run, comparison: Comparison) -> str:
    lines = ["old: " + run_title(old).replace("\n", "\n     "),
             "new: " + run_title(new).replace("\n", "\n     "),
             "",
             "change per phase, new against old (a host's rate is the median of its processes)"]
    header = ["host"] + [kind.name for kind in PHASES]
    rows = []
    for change in comparison.common:
        rows.append([change.host] + [percent_text(value) for value in change.changes])
    rows.append(["root baseline (%s -> %s)" % (old.host or "?", new.host or "?")]
                + [percent_text(value) for value in comparison.baseline])
    lines.append(render_columns([header], rows, 1))
    for label, groups in (("only in old", comparison.only_old),
                          ("only in new", comparison.only_new)):
        if groups:
            lines.append("")
            lines.append(label + ":")
            for group in groups:
                lines.append("  %s (rank%s %s)" % (group.host, "s" if len(group.ranks) > 1 else "",
                                                   ",".join(str(r) for r in group.ranks)))
    if not old.phases or not new.phases:
        lines.append("")
        lines.append("note: a run of one process has no workers to line up")
    return "\n".join(lines)


# --- context -----------------------------------------------------------------

def _value(value: Any) -> str:
    return "unknown" if value is None else str(value)


def context_lines(record: Dict[str, Any]) -> List[str]:
    """A context record as a few lines for people, under a run's table."""
    root = context.mapping(record.get("root"))
    mpi = context.mapping(record.get("mpi"))
    memory = root.get("memory_bytes")
    text = [
        "Context (%s%s):" % (os.path.basename(str(record.get("results_file") or "")),
                             context.SUFFIX),
        "  recorded %s; launcher: %s" % (
            _value(record.get("time")),
            " ".join(str(part) for part in record.get("launcher_command") or []) or "unknown"),
        "  MPI: %s %s; Vellastron %s" % (
            _value(mpi.get("implementation")), _value(mpi.get("version")),
            _value(record.get("vellastron_version"))),
        "  root %s: kernel %s, %s, %s, %s CPUs, %s" % (
            _value(root.get("host")), _value(root.get("kernel_release")),
            _value(root.get("c_library")), _value(root.get("cpu_model")),
            _value(root.get("logical_cpus")),
            "unknown memory" if not isinstance(memory, int)
            else "%.1f GiB" % (memory / 1024.0 ** 3)),
        "  transparent huge pages: enabled %s, defrag %s" % (
            _value(root.get("transparent_huge_pages_enabled")),
            _value(root.get("transparent_huge_pages_defrag"))),
    ]
    slurm = record.get("slurm")
    if isinstance(slurm, dict):
        text.append("  Slurm job %s on %s" % (
            _value(slurm.get("job_id")), _value(slurm.get("node_list"))))
    hosts = [entry for entry in record.get("hosts") or [] if isinstance(entry, dict)]
    if hosts:
        text.append("  hosts: " + ", ".join(
            "%s (%d rank%s)" % (entry.get("host"), len(entry.get("ranks") or []),
                                "" if len(entry.get("ranks") or []) == 1 else "s")
            for entry in hosts))
    unavailable = dict(context.mapping(record.get("unavailable")))
    unavailable.update(("root " + key, reason)
                       for key, reason in context.mapping(root.get("unavailable")).items())
    for key, reason in sorted(unavailable.items()):
        text.append("  not recorded: %s (%s)" % (key, reason))
    return text
