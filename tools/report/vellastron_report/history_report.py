"""What history prints: the class events, the table of hosts worst first,
each verdict with its reason, the fleet's noise; and the same records as
CSV, one per host and phase, and as the document that output.write_json
writes."""

import csv
import datetime
from typing import Any, Dict, List, Optional

from . import rule
from .history import CLASS_HOSTS, MISSING, NEW, REGRESSED, SUSPECT, ClassPhase, History, HostPhase
from .model import PHASES
from .output import (change_text, csv_figure, figure, json_number, percent_text,
                     render_columns)
from .paths import shown_path
from .why import class_event


def _plural(count: int, word: str) -> str:
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


def _day(day: Optional[datetime.date]) -> str:
    return day.isoformat() if day else "?"


def _days(value: float) -> str:
    return ("%.1f" % value).replace(".0", "")


def verdict_line(record: HostPhase) -> str:
    """STATUS  phase  why: one line an admin can check by hand."""
    return "%-9s  %s  %s" % (record.status.upper(), record.kind.name, record.why)


def class_label(name: str) -> str:
    return name or "no hardware facts"


def class_changes_text(history: History, name: str, hosts: int) -> str:
    """What changed under a class's hosts, and under how many: "kernel A -> B
    on 28 of 30 hosts"."""
    return "; ".join("%s %s \u2192 %s on %d of %d hosts" % (
        change["name"], change["before"], change["after"], count, hosts)
        for change, count in history.class_changes.get(name, []))


def class_event_line(history: History, name: str) -> str:
    """A class that moved, in one line: its move in each phase, and what
    changed under its hosts."""
    moved = [record for record in history.by_class[name]
             if record.status in (REGRESSED, SUSPECT)]
    hosts = moved[0].hosts
    events = ", ".join(class_event(record) for record in moved)
    line = 'class "%s" (%s): %s' % (class_label(name), _plural(hosts, "host"), events)
    changes = class_changes_text(history, name, hosts)
    return line + ("; " + changes if changes else "")


def _noise_lines(history: History) -> List[str]:
    """The fleet's median and worst noise per phase, and the noisiest host."""
    lines: List[str] = []
    noisiest = None
    for position, kind in enumerate(PHASES):
        own = [(history.by_host[host][position].own_noise_percent, host)
               for host in history.hosts
               if history.by_host[host][position].checks >= rule.HOST_NOISE_CHECKS
               and history.by_host[host][position].own_noise_percent is not None]
        median = history.fleet_noise.get(kind.key)
        if not own or median is None:
            lines.append("  %s: no host has %d earlier checks yet" % (
                kind.name, rule.HOST_NOISE_CHECKS))
            continue
        worst, host = max((noise or 0.0, name) for noise, name in own)
        lines.append("  %s: median %.1f%%, worst %.1f%% (%s), over %s" % (
            kind.name, median, worst, host, _plural(len(own), "host")))
        if noisiest is None or worst > noisiest[0]:
            noisiest = (worst, host, kind.name)
    if noisiest:
        lines.append("  noisiest host: %s, %.1f%% in %s" % (noisiest[1], noisiest[0],
                                                            noisiest[2]))
    return lines


def text(history: History) -> str:
    checks, runs = history.checks, history.runs
    latest = checks[-1]
    roots = {run.host for run in runs}
    lines = ["history of %s over %s (%s from %s), %s to %s; the fleet's latest check: %s, "
             "%s%s" % (
                 _plural(len(history.hosts), "host"), _plural(len(checks), "check"),
                 _plural(len(runs), "run"), _plural(len(roots), "root"), checks[0].label,
                 latest.label, _day(history.latest_day), _plural(len(latest.runs), "run"),
                 "" if len(latest.runs) > 1 else ": " + shown_path(latest.runs[0].path)),
             "each host's latest check (the median of its repeats, on its class's level in "
             "that check where %d hosts of its class have one) against the median of its "
             "earlier checks; band: the larger of %g%% and %g \u00d7 the host's noise; "
             "regressed: below the band in %d checks in a row (%d for a host that dips) or in "
             "%d of its repeats, or a drift; missing: no check for more than %s days" % (
                 CLASS_HOSTS, history.threshold, rule.BAND_NOISES, rule.CONFIRMING_CHECKS,
                 rule.STRICT_CHECKS, rule.CONFIRMING_REPEATS, _days(history.missing_after)),
             ""]

    events = history.class_events
    if events:
        lines.append("class events (a whole class moved; its hosts are judged beside it):")
        lines += ["  " + class_event_line(history, name) for name in events]
        lines.append("")

    multiple_classes = len(set(history.classes.values())) > 1
    group_row: List[Optional[str]] = ["", "", ""] + [
        part for kind in PHASES for part in (kind.name, None)] + [""]
    column_row = ["host", "status", "checks"] + ["M/s", "change"] * len(PHASES) + [""]
    rows: List[List[str]] = []
    compared = [host for host in history.hosts
                if history.by_host[host][0].status not in (MISSING, NEW)]
    for host in compared:
        records = history.by_host[host]
        row = [host, history.status(host).upper(), str(len(records[0].check_days))]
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
        lines.append("no host has a check before its latest")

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
        lines += ["  %s (last checked %s)" % (host, _day(history.by_host[host][0].last_check))
                  for host in missing]
    if new:
        lines += ["", "new in the latest check:"]
        lines += ["  " + host for host in new]
    if history.name_notes or history.aliases:
        lines += ["", "names:"]
        lines += ["  %s, also reported as %s" % (host, ", ".join(aliases))
                  for host, aliases in sorted(history.aliases.items())]
        lines += ["  " + note for note in history.name_notes]
    lines += ["", "noise (the spread of a host's earlier checks in percent of their median, "
                  "a few odd ones set aside; a host with fewer than %d earlier checks, or "
                  "quieter than its class's typical host, leans on that typical noise):"
              % rule.HOST_NOISE_CHECKS]
    lines += _noise_lines(history)
    regressed = history.with_status(REGRESSED)
    summary = "%d of %s regressed, %d suspect; %d missing; %d new" % (
        len(regressed), _plural(len(compared), "host"), len(suspects), len(missing), len(new))
    if events:
        summary += "; %s" % _plural(len(events), "class event")
    lines += ["", summary]
    return "\n".join(lines)


def _number(value: Optional[float]) -> Optional[float]:
    return None if value is None else round(value, 3)


def _drift(record: HostPhase) -> Optional[Dict[str, Any]]:
    drift = record.verdict.drift
    if drift is None:
        return None
    return {"loss_percent": _number(drift.loss), "checks": drift.checks,
            "percent_a_check": _number(drift.per_check),
            "since": record.check_days[drift.since].isoformat()
            if drift.since < len(record.check_days) else None}


def records(history: History) -> List[Dict[str, Any]]:
    """One record per host and phase: what the JSON, the CSV, the page and the
    metrics are made from."""
    return [{"host": record.host,
             "phase": record.kind.key,
             "status": record.status,
             "regressed": record.regressed,
             "test": record.test or None,
             "latest": json_number(record.latest),
             "reference": json_number(record.reference),
             "own_reference": json_number(record.own_reference),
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
             "statuses": record.marks,
             "why": record.why,
             "class": history.classes.get(record.host, ""),
             "peers": record.peers,
             "class_change_percent": json_number(_number(record.class_change)),
             "class_hosts": record.class_hosts,
             "last_check": record.last_check.isoformat() if record.last_check else None,
             "own_checks": len(record.check_days),
             "drift": _drift(record),
             "aliases": history.aliases.get(record.host, []),
             "context_changes": history.context_changes.get(record.host, [])}
            for record in history.records]


def class_records(history: History) -> List[Dict[str, Any]]:
    """One record per judged class and phase."""
    found = []
    for name in sorted(history.by_class, key=lambda name: (
            name not in history.class_events, name)):
        for record in history.by_class[name]:
            found.append(_class_record(history, record))
    return found


def _class_record(history: History, record: ClassPhase) -> Dict[str, Any]:
    verdict = record.verdict
    return {"class": record.name,
            "phase": record.kind.key,
            "hosts": record.hosts,
            "status": record.status,
            "regressed": record.regressed,
            "test": verdict.test or None if record.regressed else None,
            "change_percent": json_number(verdict.change),
            "noise_percent": json_number(_number(verdict.noise)),
            "band_percent": json_number(_number(verdict.band)
                                        if verdict.reference is not None else None),
            "band_source": verdict.band_source,
            "checks": verdict.checks,
            "since": record.since.isoformat() if record.since else None,
            "levels": [{"day": day.isoformat(), "level": json_number(_number(level)),
                        "hosts": hosts} for day, level, hosts in record.levels],
            "why": record.why,
            "context_changes": [dict(change, hosts=count)
                                for change, count in history.class_changes.get(record.name,
                                                                               [])]}


def document(history: History) -> Dict[str, Any]:
    """The history as plain data: what history --json writes."""
    return {
        "threshold": history.threshold,
        "latest_check": history.latest_day.isoformat() if history.latest_day else None,
        "spacing_days": _number(history.spacing),
        "missing_after_days": _number(history.missing_after),
        "checks": [{"label": check.label, "root": check.root, "roots": check.roots,
                    "days": [day.isoformat() for day in check.days],
                    "started": check.started.isoformat(), "repeats": len(check.runs),
                    "hosts": check.hosts}
                   for check in history.checks],
        "runs": [{"file": shown_path(run.path), "host": run.host,
                  "started": run.started.isoformat() if run.started is not None else None,
                  "processes": run.processes} for run in history.runs],
        "fleet_noise_percent": {key: json_number(_number(value))
                                for key, value in history.fleet_noise.items()},
        "names": history.name_notes,
        "classes": class_records(history),
        "records": records(history),
    }


CSV_COLUMNS = ["host", "phase", "status", "regressed", "latest", "reference",
               "change_percent", "noise_percent", "band_percent", "checks", "repeats", "runs",
               "class", "why", "context_changes", "test", "peers", "last_check"]


def write_csv(history: History, stream: Any) -> None:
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
                                   for change in history.context_changes.get(record.host, [])),
                         record.test, record.peers,
                         record.last_check.isoformat() if record.last_check else ""])
