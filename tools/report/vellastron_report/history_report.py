"""What history prints: the table of hosts worst first, each verdict with
its reason, the fleet's noise; and the same records as CSV, one per host and
phase, and as the document that output.write_json writes."""

import csv

from .history import (BAND_NOISES, CONFIRMING_REPEATS, HOST_NOISE_CHECKS, MISSING, NEW,
                      REGRESSED, SUSPECT, verdict_line)
from .model import PHASES
from .paths import shown_path
from .output import (change_text, csv_figure, figure, json_number, percent_text,
                     render_columns)


def _when(run):
    return run.started.strftime("%Y-%m-%d %H:%M:%S") if run.started is not None else "?"


def _last_seen(history, host):
    records = history.by_host[host]
    for index in range(len(history.checks) - 1, -1, -1):
        if any(record.rates[index] is not None for record in records):
            return history.checks[index]
    return history.checks[-1]


def _plural(count, word):
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


def _noise_lines(history):
    """The fleet's median and worst noise per phase, and the noisiest host."""
    lines, noisiest = [], None
    for position, kind in enumerate(PHASES):
        own = [(history.by_host[host][position].own_noise_percent, host)
               for host in history.hosts
               if history.by_host[host][position].checks >= HOST_NOISE_CHECKS
               and history.by_host[host][position].own_noise_percent is not None]
        median = history.fleet_noise.get(kind.key)
        if not own:
            lines.append("  %s: no host has %d earlier checks yet" % (kind.name,
                                                                      HOST_NOISE_CHECKS))
            continue
        worst, host = max(own)
        lines.append("  %s: median %.1f%%, worst %.1f%% (%s), over %s" % (
            kind.name, median, worst, host, _plural(len(own), "host")))
        if noisiest is None or worst > noisiest[0]:
            noisiest = (worst, host, kind.name)
    if noisiest:
        lines.append("  noisiest host: %s, %.1f%% in %s" % (noisiest[1], noisiest[0],
                                                            noisiest[2]))
    return lines


def text(history):
    checks, runs = history.checks, history.runs
    latest = checks[-1]
    lines = ["history of %s (%s), %s to %s; latest: %s, %s%s" % (
        _plural(len(checks), "check"), _plural(len(runs), "run"), checks[0].label,
        latest.label, latest.label, _plural(len(latest.runs), "repeat"),
        "" if len(latest.runs) > 1 else ": " + shown_path(latest.runs[0].path)),
        "each host's latest check (the median of its repeats) against the median of its "
        "earlier checks; band: the larger of %g%% and %d \u00d7 the host's noise; regressed: "
        "below the band in this check and the one before, or in %d of its repeats" % (
            history.threshold, BAND_NOISES, CONFIRMING_REPEATS), ""]

    multiple_classes = len(set(history.classes.values())) > 1
    group_row = ["", "", ""] + [part for kind in PHASES for part in (kind.name, None)] + [""]
    column_row = ["host", "status", "checks"] + ["M/s", "change"] * len(PHASES) + [""]
    rows = []
    compared = [host for host in history.hosts
                if history.by_host[host][0].status not in (MISSING, NEW)]
    for host in compared:
        records = history.by_host[host]
        row = [host, history.status(host).upper(),
               str(sum(rate is not None for rate in records[0].rates))]
        for record in records:
            row += [figure(record.latest), percent_text(record.change)]
        # Beside the verdict, what changed under the host since its earlier checks.
        notes = [change_text(change) for change in history.context_changes.get(host, [])]
        if multiple_classes:
            notes.insert(0, history.classes.get(host) or "no hardware facts")
        row.append("; ".join(notes))
        rows.append(row)
    if rows:
        lines.append(render_columns([group_row, column_row], rows, 3))
    else:
        lines.append("no host ran both in the latest check and before it")

    verdicts = [record for record in history.records if record.status in (REGRESSED, SUSPECT)]
    if verdicts:
        lines += ["", "why:"]
        for record in verdicts:
            line = "  %s  %s" % (record.host, verdict_line(record))
            notes = [change_text(change)
                     for change in history.context_changes.get(record.host, [])]
            lines.append(line + "".join("; " + note for note in notes))
    suspects = history.with_status(SUSPECT)
    if suspects:
        lines += ["", "suspect (below the band once): run the benchmark again on %s" %
                  ", ".join(suspects)]

    missing, new = history.with_status(MISSING), history.with_status(NEW)
    if missing:
        lines += ["", "missing from the latest check:"]
        lines += ["  %s (last seen %s)" % (host, _last_seen(history, host).label)
                  for host in missing]
    if new:
        lines += ["", "new in the latest check:"]
        lines += ["  " + host for host in new]
    lines += ["", "noise (1.4826 \u00d7 the median absolute deviation of a host's earlier "
                  "checks, in percent of its median; a host with fewer than %d earlier "
                  "checks, or quieter than the fleet's median, is held to the fleet's "
                  "median):" % HOST_NOISE_CHECKS]
    lines += _noise_lines(history)
    regressed = history.with_status(REGRESSED)
    lines += ["", "%d of %s regressed, %d suspect; %d missing; %d new" % (
        len(regressed), _plural(len(compared), "host"), len(suspects), len(missing), len(new))]
    return "\n".join(lines)


def _number(value):
    return None if value is None else round(value, 3)


def records(history):
    """One record per host and phase: what the JSON, the CSV, the page and the
    metrics are made from."""
    return [{"host": record.host,
             "phase": record.kind.key,
             "status": record.status,
             "regressed": record.regressed,
             "latest": json_number(record.latest),
             "reference": json_number(record.reference),
             "change_percent": json_number(record.change),
             "noise_percent": json_number(_number(record.noise_percent)),
             "noise_source": record.noise_source,
             "band_percent": json_number(_number(record.band_percent)),
             "band_source": record.band_source,
             "checks": record.checks,
             "repeats": record.repeats,
             "repeats_below": record.repeats_below,
             "runs": record.runs,
             "rates": [json_number(rate) for rate in record.rates],
             "why": record.why,
             "class": history.classes.get(record.host, ""),
             "context_changes": history.context_changes.get(record.host, [])}
            for record in history.records]


def document(history):
    """The history as plain data: what history --json writes."""
    return {
        "threshold": history.threshold,
        "checks": [{"label": check.label, "root": check.root,
                    "started": check.started.isoformat(), "repeats": len(check.runs)}
                   for check in history.checks],
        "runs": [{"file": shown_path(run.path), "host": run.host,
                  "started": run.started.isoformat() if run.started is not None else None,
                  "processes": run.processes} for run in history.runs],
        "fleet_noise_percent": {key: json_number(_number(value))
                                for key, value in history.fleet_noise.items()},
        "records": records(history),
    }


CSV_COLUMNS = ["host", "phase", "status", "regressed", "latest", "reference",
               "change_percent", "noise_percent", "band_percent", "checks", "repeats", "runs",
               "class", "why", "context_changes"]


def write_csv(history, stream):
    writer = csv.writer(stream, lineterminator="\n")
    writer.writerow(CSV_COLUMNS)
    for record in history.records:
        writer.writerow([record.host, record.kind.key, record.status,
                         "true" if record.regressed else "false",
                         csv_figure(record.latest), csv_figure(record.reference),
                         csv_figure(record.change), csv_figure(_number(record.noise_percent)),
                         csv_figure(_number(record.band_percent)), record.checks,
                         record.repeats, record.runs, history.classes.get(record.host, ""),
                         record.why,
                         "; ".join(change_text(change)
                                   for change in history.context_changes.get(record.host, []))])
