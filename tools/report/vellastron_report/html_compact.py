"""The hosts of a large fleet that are ok in every phase, on the fleet page,
compactly.

Beyond FULL_HOSTS hosts, a row of the heat map and of the table per host
would make a page that no browser opens comfortably (10,000 hosts and a
year of checks are 1.5 million cells). The hosts that call for a look
(regressed, suspect, drifting, new or missing) keep their rows in full; the
others are drawn as a heat map on a canvas, a pixel per host and check and
grouped by hardware class, from one character per cell (its colour step),
so that what moved a class or a rack shows as a band. Their table rows are
made by the page's script when asked for (or when the filter is used), from
a few figures per host and phase. Without the script the page gives, per
class, how many hosts are ok and their median change.
"""

import math
from typing import Any, Dict, List, Optional, Sequence

from . import analysis, html_report
from .drawing import COLOUR_RANGE
from .formats import figure, percent_text
from .model import PHASES

FULL_HOSTS = 400
# The canvas has at most this many rows; beyond, a row stands for a few
# hosts of one class and shows the worst of their cells.
CANVAS_ROWS = 4000
# A cell's character: its colour step (COLOUR_STEPS + 1 of them from "A"),
# a rate without a reference, no rate.
FIRST_STEP, NO_REFERENCE, NO_RATE = 65, "n", "."
SOURCES = "hfcb"   # html_report.NOISE_SOURCES' keys by their first letter


def in_full(records: Dict[str, Dict[str, Any]]) -> bool:
    """Whether a host is shown in full: its status is not ok in some phase,
    or a drift holds it."""
    return any(record.get("status") != "ok" or record.get("drift") is not None
               for record in records.values())


def cell(rate: Optional[float], reference: Optional[float]) -> str:
    """A cell's character, its colour as html_report._colour_class gives it."""
    colour = html_report._colour_class(rate, reference)
    if colour == "qn":
        return NO_REFERENCE if html_report._finite(rate) else NO_RATE
    return chr(FIRST_STEP + int(colour[1:]))


def _text_figure(value: Optional[float]) -> str:
    return figure(value) if value is not None else "-"


def _sortable(value: Optional[float]) -> str:
    return "%.6g" % value if html_report._finite(value) else ""


def data(hosts: Sequence[str], records: Dict[str, Dict[str, Dict[str, Any]]],
         classes: Dict[str, str], anchors: Dict[str, int], checks: Sequence[str]
         ) -> Dict[str, Any]:
    """What the page's script draws the ok hosts from: hosts grouped by
    class (in the order given within each), each host's figures per phase
    as texts ("latest|reference|change|change to sort by|noise|noise to sort
    by|band|band source|noise source", phases joined by ";"), and per phase
    one string of a character per host and check."""
    names = sorted({classes[host] for host in hosts})
    order = sorted(hosts, key=lambda host: names.index(classes[host]))
    rows: List[str] = []
    cells: List[List[str]] = [[] for _ in PHASES]
    for host in order:
        per_phase = []
        for position, kind in enumerate(PHASES):
            record = records[host].get(kind.key, {})
            number = html_report._number
            latest, reference = number(record.get("latest")), number(record.get("reference"))
            change, noise = number(record.get("change_percent")), number(
                record.get("noise_percent"))
            band = number(record.get("band_percent"))
            per_phase.append("|".join([
                _text_figure(latest), _text_figure(reference), percent_text(change),
                _sortable(change), "-" if not html_report._finite(noise) else "%.1f%%" % noise,
                _sortable(noise), "%.1f" % band if html_report._finite(band) else "",
                record.get("band_source", ""), record.get("noise_source", "")]))
            own = number(record.get("own_reference"))
            cells[position].append("".join(cell(number(rate), own)
                                           for rate in record.get("rates", [])))
        rows.append(";".join(per_phase))
    return {"checks": list(checks), "phases": [kind.name for kind in PHASES],
            "classes": [html_report._printable(name) for name in names],
            "hosts": [html_report._printable(host) for host in order],
            "anchors": [anchors[host] for host in order],
            "class": [names.index(classes[host]) for host in order],
            "figures": rows, "cells": ["".join(phase) for phase in cells],
            "rows_per_pixel": max(1, math.ceil(len(order) / CANVAS_ROWS)),
            "palette": html_report._palette(), "range": COLOUR_RANGE,
            "no_reference": html_report.NO_REFERENCE_COLOUR, "no_rate": "#f3f3f3"}


def summary(hosts: Sequence[str], records: Dict[str, Dict[str, Dict[str, Any]]],
            classes: Dict[str, str]) -> str:
    """Per class, how many hosts are ok and their median change in each
    phase: what the page shows of them without its script."""
    by_class: Dict[str, List[str]] = {}
    for host in hosts:
        by_class.setdefault(classes[host], []).append(host)
    rows = []
    for name in sorted(by_class):
        members = by_class[name]
        changes = []
        for kind in PHASES:
            values = [html_report._number(records[host].get(kind.key, {}).get("change_percent"))
                      for host in members]
            changes.append(analysis.median(value for value in values if value is not None))
        rows.append("<tr><td>%s</td><td>%d</td>%s</tr>" % (
            html_report._text(name or "no hardware facts"), len(members),
            "".join("<td>%s</td>" % percent_text(change) for change in changes)))
    return ('<table class="facts" id="ok-classes"><thead><tr><th>class</th><th>hosts ok</th>%s'
            "</tr></thead><tbody>%s</tbody></table>" % (
                "".join("<th>%s, median change</th>" % kind.name for kind in PHASES),
                "".join(rows)))


def heat_section(hosts: Sequence[str], shown: int, payload: Dict[str, Any],
                 records: Dict[str, Dict[str, Dict[str, Any]]], classes: Dict[str, str],
                 geometry: Sequence[int]) -> str:
    """The ok hosts' part of the heat map section: their canvas (geometry:
    the heat map's left margin, panel and cell widths, which it shares),
    its data, and the summary per class."""
    return "".join([
        '<h3 id="ok-heading">The %d hosts ok in every phase</h3>' % len(hosts),
        '<p class="muted">The heat map above has a row for each of the %d hosts that call for '
        "a look; these hosts were ok in every phase, and are drawn here a pixel per host and "
        "check, grouped by class, in the same colours%s. Hover for a host's cell; its row of "
        "the table is made on demand.</p>" % (
            shown, "" if payload["rows_per_pixel"] == 1 else
            " (a row stands for %d hosts and shows the worst of their cells)"
            % payload["rows_per_pixel"]),
        '<div class="scroll"><canvas id="ok-heat" class="ok-heat" data-left="%d" data-panel="%d" '
        'data-cell="%d" hidden></canvas></div>' % tuple(geometry),
        '<p class="muted" id="ok-cell"></p>',
        summary(hosts, records, classes),
        '<script type="application/json" id="ok-data">%s</script>'
        % html_report._script_json(payload)])
