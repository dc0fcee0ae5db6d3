"""What history prints: the table of hosts worst first, and the same
records as JSON or CSV, one per host and phase."""

import csv
import json

from .context import change_text
from .history import MISSING, NEW
from .model import PHASES
from .paths import shown_path
from .output import csv_figure, figure, json_number, percent_text, render_columns


def _when(run):
    return run.started.strftime("%Y-%m-%d %H:%M:%S") if run.started is not None else "?"


def _last_seen(history, host):
    records = history.by_host[host]
    for index in range(len(history.runs) - 1, -1, -1):
        if any(record.rates[index] is not None for record in records):
            return history.runs[index]
    return history.runs[-1]


def text(history):
    runs = history.runs
    lines = ["history of %d run%s, %s to %s; latest: %s" % (
        len(runs), "" if len(runs) == 1 else "s", _when(runs[0]), _when(runs[-1]),
        shown_path(runs[-1].path)),
        "each host's latest rate against the median of its earlier runs; regressed: more "
        "than %g%% below it in some phase" % history.threshold, ""]

    group_row = ["", ""] + [part for kind in PHASES for part in (kind.name, None)] + [""]
    column_row = ["host", "runs"] + ["M/s", "change"] * len(PHASES) + [""]
    rows = []
    compared = [host for host in history.hosts
                if history.by_host[host][0].status not in (MISSING, NEW)]
    for host in compared:
        records = history.by_host[host]
        row = [host, str(max(record.runs for record in records))]
        for record in records:
            row += [figure(record.latest), percent_text(record.change)]
        # Beside the verdict, what changed under the host since its earlier runs.
        notes = ["REGRESSED"] if any(record.regressed for record in records) else []
        notes += [change_text(change) for change in history.context_changes.get(host, [])]
        row.append("; ".join(notes))
        rows.append(row)
    if rows:
        lines.append(render_columns([group_row, column_row], rows, 1))
    else:
        lines.append("no host ran both in the latest run and before it")

    missing, new = history.with_status(MISSING), history.with_status(NEW)
    if missing:
        lines += ["", "missing from the latest run:"]
        lines += ["  %s (last seen %s)" % (host, _when(_last_seen(history, host)))
                  for host in missing]
    if new:
        lines += ["", "new in the latest run:"]
        lines += ["  " + host for host in new]
    regressed = [host for host in compared
                 if any(record.regressed for record in history.by_host[host])]
    lines += ["", "%d of %d host%s regressed; %d missing; %d new" % (
        len(regressed), len(compared), "" if len(compared) == 1 else "s", len(missing),
        len(new))]
    return "\n".join(lines)


def records(history):
    """One record per host and phase."""
    return [{"host": record.host,
             "phase": record.kind.key,
             "status": record.status,
             "regressed": record.regressed,
             "latest": json_number(record.latest),
             "reference": json_number(record.reference),
             "change_percent": json_number(record.change),
             "runs": record.runs,
             "rates": [json_number(rate) for rate in record.rates],
             "context_changes": history.context_changes.get(record.host, [])}
            for record in history.records]


def write_json(history, stream):
    document = {
        "threshold": history.threshold,
        "runs": [{"file": shown_path(run.path), "host": run.host,
                  "started": run.started.isoformat() if run.started is not None else None,
                  "processes": run.processes} for run in history.runs],
        "records": records(history),
    }
    json.dump(document, stream, indent=2, allow_nan=False)
    stream.write("\n")


CSV_COLUMNS = ["host", "phase", "status", "regressed", "latest", "reference",
               "change_percent", "runs", "context_changes"]


def write_csv(history, stream):
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    for record in history.records:
        writer.writerow([record.host, record.kind.key, record.status,
                         "true" if record.regressed else "false",
                         csv_figure(record.latest), csv_figure(record.reference),
                         csv_figure(record.change), record.runs,
                         "; ".join(change_text(change)
                                   for change in history.context_changes.get(record.host, []))])
