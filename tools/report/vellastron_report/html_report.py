"""The fleet on one page: the history's verdict, a heat map per phase, the
hosts' table, the latest run's workers and the runs' context, as one HTML
file that works offline.

The page is made from the records that history --json writes
(history_report.records) and from the History they come from; it computes
no verdict of its own. Everything is inline: the style sheet and the script
(html_page.css, html_page.js) are copied in, the charts are SVG, and a
Content-Security-Policy lets the page fetch nothing and run no script but
its own. Without the script it shows the same figures; the script only
sorts and filters the table, and on a large heat map gives each cell its
title on demand. Every text from the inputs is escaped.
"""

from __future__ import annotations

import base64
import hashlib
import html
import json
import math
import os
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Sequence, Tuple

from . import analysis, context, history_report
from .drawing import COLOUR_RANGE, MAX_BARS, PAGE_BAR_HOST, PAGE_LABEL, shortened
from .history import REGRESSED, STATUS_ORDER, SUSPECT, History
from .digest import Digest
from .model import PHASES, PhaseKind, Run
from .formats import change_text, figure, percent_text
from .paths import shown_path
from .version import version
from .whole_file import write_whole

if TYPE_CHECKING:   # in typing from Python 3.10 on; the tool runs on older ones too
    from typing import TypeGuard

HERE = os.path.dirname(os.path.abspath(__file__))

# Up to this many heat map cells each cell carries its own <title>, which
# works with scripts off; beyond it the titles would make the page too large
# (a thousand hosts and a year of weekly checks are 156,000 cells), and the
# script makes a cell's title when the pointer reaches it.
STATIC_TITLE_CELLS = 20000
# A cell's colour: its rate over the host's reference, in COLOUR_STEPS steps
# over the shared colour range.
COLOUR_STEPS = 20
# Red through white to blue (slower to faster than the host's reference).
PALETTE_ANCHORS = ("#b2182b", "#d6604d", "#f4a582", "#fddbc7", "#f7f7f7",
                   "#d1e5f0", "#92c5de", "#4393c3", "#2166ac")
NO_REFERENCE_COLOUR = "#bdbdbd"


# --- escaping ------------------------------------------------------------------

def _printable(text: str) -> str:
    if text.isprintable():
        return text
    return "".join(character if character.isprintable() else
                   ("\\x%02x" % ord(character) if ord(character) < 0x100 else
                    "\\u%04x" % ord(character) if ord(character) < 0x10000 else
                    "\\U%08x" % ord(character)) for character in text)


def _text(value: Any) -> str:
    """Any text from the inputs, as HTML or SVG text or attribute value: its
    markup characters escaped, its unprintable characters shown as escapes."""
    return html.escape(_printable(str(value)), quote=True)


def _cut(text: str, most: int = PAGE_LABEL) -> str:
    return shortened(text, most)


def _script_json(value: Any) -> str:
    """JSON to sit inside a <script> element: no "<", ">" or "&" that the
    HTML parser could take for the element's end."""
    return (json.dumps(value, separators=(",", ":"), allow_nan=False)
            .replace("<", "\\u003c").replace(">", "\\u003e").replace("&", "\\u0026"))


# --- the history, as the page reads it --------------------------------------------

def _number(value: Any) -> Optional[float]:
    """A figure of the records: JSON has its infinities and not-a-number as text."""
    return float(value) if isinstance(value, str) else value


def _finite(value: Optional[float]) -> TypeGuard[float]:
    return value is not None and math.isfinite(value)


class _Fleet:
    """What the page shows, from the history's records: the hosts worst
    first, each host's record per phase, status and class."""

    def __init__(self, history: Optional[History], threshold: float,
                 read_again: Callable[[Digest], Optional[Run]]) -> None:
        """history None: no run could be read. read_again gives the whole run
        of a digest, for the latest run's workers and the latest context."""
        self.history = history
        self.read_again = read_again
        self.runs = history.runs if history else []
        self.threshold = history.threshold if history else threshold
        self.records = history_report.records(history) if history else []
        # host -> phase key -> the history_report record
        self.by_host: Dict[str, Dict[str, Dict[str, Any]]] = {}
        for record in self.records:
            self.by_host.setdefault(record["host"], {})[record["phase"]] = record
        self.hosts = list(self.by_host)
        self.index = {host: position for position, host in enumerate(self.hosts)}
        self.checks = history.checks if history else []
        self.status = {host: history.status(host) for host in self.hosts} if history else {}
        # The hosts with rows of their own in the heat map and the table; the
        # others, of a large fleet, are drawn compactly (html_compact.py).
        from .html_compact import FULL_HOSTS, in_full
        self.full = self.hosts
        if len(self.hosts) > FULL_HOSTS:
            self.full = [host for host in self.hosts if in_full(self.by_host[host])]
        shown = set(self.full)
        self.compact = [host for host in self.hosts if host not in shown]

    def record(self, host: str, kind: PhaseKind) -> Dict[str, Any]:
        return self.by_host[host].get(kind.key, {})

    def repeat_rates(self, host: str, position: int) -> List[List[float]]:
        """The host's figure in each repeat of each check, in one phase."""
        assert self.history is not None   # it has hosts
        return self.history.by_host[host][position].repeat_rates

    def host_class(self, host: str) -> str:
        return next(iter(self.by_host[host].values()))["class"]


def _anchor(fleet: _Fleet, host: str) -> str:
    return "host-%d" % fleet.index[host]


# --- the verdict -------------------------------------------------------------------

def _when(run: Digest) -> str:
    return run.started.strftime("%Y-%m-%d %H:%M:%S") if run.started else "?"


def _verdict(fleet: _Fleet, problems: Sequence[str]) -> str:
    runs = fleet.runs
    parts = ['<section id="verdict">',
             "<h1>Vellastron fleet report</h1>"]
    if runs:
        latest = runs[-1]
        parts.append(
            '<p class="lead">%d check%s of %d host%s, %s to %s; a host is judged against '
            "its own earlier checks (threshold %s%%).<br>"
            '<span class="muted">Latest run: %s (root %s, started %s)</span></p>' % (
                len(fleet.checks), "" if len(fleet.checks) == 1 else "s", len(fleet.hosts),
                "" if len(fleet.hosts) == 1 else "s", _text(_when(runs[0])),
                _text(_when(latest)), _text("%g" % fleet.threshold),
                _text(shown_path(latest.path)), _text(latest.host or "?"),
                _text(_when(latest))))
        counts: Dict[str, int] = {}
        for status in fleet.status.values():
            counts[status] = counts.get(status, 0) + 1
        parts.append('<ul class="counts" id="counts">' + "".join(
            '<li class="s-%s" data-status="%s"><b>%d</b>%s</li>' % (
                status, status, counts.get(status, 0), status)
            for status in STATUS_ORDER) + "</ul>")
    else:
        parts.append('<p class="lead">No run could be read.</p>')
    if problems:
        parts.append('<div class="problems" id="problems"><b>%d input%s could not be used:'
                     "</b><ul>%s</ul></div>" % (
                         len(problems), "" if len(problems) == 1 else "s",
                         "".join("<li><code>%s</code></li>" % _text(problem)
                                 for problem in problems)))
    events = fleet.history.class_events if fleet.history else []
    if events:
        # First: what moved a whole class explains more than any one host.
        assert fleet.history is not None
        parts.append('<h2>Class events</h2><p class="muted">A whole hardware class moved; '
                     "its hosts are judged beside it, and none is drained for it.</p>"
                     '<ul class="events" id="class-events">%s</ul>' % "".join(
                         '<li data-class="%s"><span class="badge s-%s">%s</span> %s</li>' % (
                             _text(name), fleet.history.class_status(name),
                             fleet.history.class_status(name),
                             _text(history_report.class_event_line(fleet.history, name)))
                         for name in events))
    flagged = [host for host in fleet.hosts if fleet.status[host] in (REGRESSED, SUSPECT)]
    if runs:
        parts.append("<h2>Regressed and suspect hosts</h2>")
    if flagged:
        parts.append('<ol class="why" id="why">')
        for host in flagged:
            lines = []
            for kind in PHASES:
                record = fleet.record(host, kind)
                if record.get("status") in (REGRESSED, SUSPECT):
                    lines.append("<li>%s %s: %s</li>" % (
                        record["status"].upper(), _text(kind.name), _text(record["why"])))
            changes = next(iter(fleet.by_host[host].values())).get("context_changes") or []
            if changes:
                lines.append("<li>changed since its earlier checks: %s</li>" % "; ".join(
                    _text(change_text(change)) for change in changes))
            parts.append('<li data-host="%s"><a href="#%s">%s</a> <span class="badge s-%s">'
                         "%s</span><ul>%s</ul></li>" % (
                             _text(host), _anchor(fleet, host), _text(host),
                             fleet.status[host], fleet.status[host], "".join(lines)))
        parts.append("</ol>")
        if any(fleet.status[host] == SUSPECT for host in flagged):
            parts.append('<p class="muted">A suspect host was below its band once: run the '
                         "check again before acting on it.</p>")
    elif runs:
        parts.append("<p>No host regressed, and none is suspect.</p>")
    parts.append("</section>")
    return "\n".join(parts)


# --- the heat map --------------------------------------------------------------------

def _palette() -> List[str]:
    """COLOUR_STEPS + 1 colours, red (half the reference) to blue (one and a half)."""
    anchors = [tuple(int(colour[i:i + 2], 16) for i in (1, 3, 5)) for colour in PALETTE_ANCHORS]
    colours = []
    for step in range(COLOUR_STEPS + 1):
        where = step / COLOUR_STEPS * (len(anchors) - 1)
        low = min(int(where), len(anchors) - 2)
        share = where - low
        colours.append("#%02x%02x%02x" % tuple(
            round(a + (b - a) * share) for a, b in zip(anchors[low], anchors[low + 1])))
    return colours


def _colour_class(rate: Optional[float], reference: Optional[float]) -> str:
    if not _finite(rate) or not analysis.usable_reference(reference):
        return "qn"
    ratio = min(max(rate / reference, 1 - COLOUR_RANGE), 1 + COLOUR_RANGE)
    return "q%d" % round((ratio - 1 + COLOUR_RANGE) / (2 * COLOUR_RANGE) * COLOUR_STEPS)


def _cell_change(rate: Optional[float], reference: Optional[float]) -> Optional[float]:
    """A cell's change against the host's reference, percent, to one decimal
    (what its title shows), or None."""
    change = analysis.percent_change(reference, rate) if analysis.usable_reference(
        reference) and _finite(rate) else None
    return None if change is None else float("%.1f" % change)


def _cell_title(host: str, kind: PhaseKind, label: str, rate: float, change: Optional[float],
                reference: Optional[float], repeats: Sequence[float]) -> str:
    """A cell's title; html_page.js writes the same words."""
    text = "%s \u00b7 %s \u00b7 %s: %s M/s" % (host, kind.name, label, figure(rate))
    if change is None:
        text += ", no reference"
    else:
        text += ", %s against its reference %s M/s" % (percent_text(change), figure(reference))
    if len(repeats) > 1:
        text += "; %d repeats: %s" % (len(repeats), ", ".join(figure(r) for r in repeats))
    else:
        text += "; 1 repeat"
    return text


class _HeatGeometry:
    def __init__(self, hosts: int, checks: int, longest_label: int) -> None:
        self.cell = max(6, min(28, 330 // max(1, checks)))
        self.row = 14 if hosts <= 60 else 11 if hosts <= 250 else 9
        self.font = self.row - 2 if self.row < 14 else 11
        self.panel = checks * self.cell + 40     # cells, the marks beside the latest, a gap
        # Room above the rows for the panel's title and the column labels,
        # turned upright.
        self.top = 50 + math.ceil(6.2 * longest_label)
        self.label_step = max(1, math.ceil(12 / self.cell))


def _heatmap(fleet: _Fleet) -> Optional[Tuple[str, str]]:
    hosts, checks = fleet.full, fleet.checks
    if not fleet.hosts or not checks:
        return None
    geometry = _HeatGeometry(len(hosts), len(checks),
                             max(len(_printable(check.label)) for check in checks))
    label_width = 16 + 6.2 * min(PAGE_LABEL, max(len(_printable(host))
                                                 for host in hosts or fleet.hosts))
    left = math.ceil(label_width)
    cell, row_height = geometry.cell, geometry.row
    panel = geometry.panel
    width = left + panel * len(PHASES)
    top = geometry.top
    height = top + row_height * len(hosts) + 8
    static = len(hosts) * len(checks) * len(PHASES) <= STATIC_TITLE_CELLS
    parts = ['<svg class="heatmap" id="heatmap" xmlns="http://www.w3.org/2000/svg" '
             'width="%d" height="%d" viewBox="0 0 %d %d" data-left="%d" data-panel="%d" '
             'data-cell="%d" role="img" aria-label="heat map of %d hosts over %d checks">' % (
                 width, height, width, height, left, panel, cell, len(hosts), len(checks))]
    # Each host's own reference: a class that moved shows as it moved.
    references = [[_number(fleet.record(host, kind).get("own_reference"))
                   for kind in PHASES] for host in hosts]
    counts = []
    for position, kind in enumerate(PHASES):
        x0 = left + position * panel
        flagged = [fleet.record(host, kind).get("status") for host in hosts]
        counts.append((flagged.count(REGRESSED), flagged.count(SUSPECT)))
        parts.append('<g class="panel-head" data-phase="%s"><text class="title" x="%d" y="16">'
                     "%s</text><text class=\"small\" x=\"%d\" y=\"30\">%d regressed, %d suspect"
                     "</text>" % (kind.key, x0, _text(kind.name), x0, counts[-1][0],
                                  counts[-1][1]))
        parts.append('<rect class="panel" x="%d" y="%d" width="%d" height="%d"/>' % (
            x0, top, cell * len(checks), row_height * len(hosts)))
        for column, check in enumerate(checks):
            x = x0 + column * cell
            labelled = (len(checks) - 1 - column) % geometry.label_step == 0
            parts.append('<g class="column" data-check="%d"><title>%s</title><rect class="colhead"'
                         ' x="%d" y="36" width="%d" height="%d"/>%s</g>' % (
                             column, _text(check.label), x, cell, top - 38,
                             '<text class="small" transform="translate(%g,%d) rotate(-90)">%s'
                             "</text>" % (x + cell / 2 + 3.5, top - 4, _text(check.label))
                             if labelled else ""))
        parts.append("</g>")
    # Host labels link to the host's row of the table.
    for row, host in enumerate(hosts):
        status = fleet.status[host]
        parts.append('<a href="#%s"><text class="host s-%s" x="%d" y="%g" text-anchor="end" '
                     'font-size="%d">%s<title>%s: %s</title></text></a>' % (
                         _anchor(fleet, host), status, left - 6,
                         top + row * row_height + row_height - 2.5, geometry.font,
                         _text(_cut(_printable(host))), _text(host), status))
    data_cells: List[List[Optional[str]]] = (
        [] if static else [[None] * len(PHASES) for _ in hosts])
    for row, host in enumerate(hosts):
        # The cells of a row grouped by colour, which the group gives them:
        # a thousand hosts and a year of checks are 156,000 cells.
        cells: Dict[str, List[str]] = {}
        marks = []
        for position, kind in enumerate(PHASES):
            x0 = left + position * panel
            record = fleet.record(host, kind)
            reference = references[row][position]
            rates = [_number(rate) for rate in record.get("rates", [])]
            repeats = fleet.repeat_rates(host, position)
            phase_cells = []
            for column, rate in enumerate(rates):
                if rate is None:
                    phase_cells.append("")
                    continue
                change = _cell_change(rate, reference)
                x = x0 + column * cell
                same_colour = cells.setdefault(_colour_class(rate, reference), [])
                if static:
                    same_colour.append('<rect x="%d"><title>%s</title></rect>' % (
                        x, _text(_cell_title(host, kind, checks[column].label, rate, change,
                                             reference, repeats[column]))))
                else:
                    same_colour.append('<rect x="%d"/>' % x)
                    # "RATE CHANGE[ REPEAT/REPEAT...]"; the change "n" when there is none.
                    entry = "%s %s" % (figure(rate), "n" if change is None else "%.1f" % change)
                    if len(repeats[column]) > 1:
                        entry += " " + "/".join(figure(value) for value in repeats[column])
                    phase_cells.append(entry)
            if not static:
                data_cells[row][position] = ",".join(phase_cells)
            phase_status = record.get("status")
            if phase_status in (REGRESSED, SUSPECT):
                x = x0 + len(checks) * cell + 2
                marks.append('<path class="%s" d="M%d %gl8 -4.5v9z"><title>%s %s: %s</title>'
                             "</path>" % ("mark-r" if phase_status == REGRESSED else "mark-s", x,
                                          row_height / 2, _text(host), phase_status,
                                          _text(record["why"])))
        parts.append('<g class="row" data-row="%d" transform="translate(0,%d)">%s%s</g>' % (
            row, top + row * row_height, "".join(
                '<g class="%s">%s</g>' % (colour, "".join(same_colour))
                for colour, same_colour in cells.items()), "".join(marks)))
    parts.append("</svg>")
    palette = _palette()
    legend = ['<div class="legend"><span>each cell: the host\'s rate in that check against its '
              "own reference (the median of its earlier checks):</span>",
              '<svg width="250" height="30" xmlns="http://www.w3.org/2000/svg" aria-hidden="true">']
    for step, colour in enumerate(palette):
        legend.append('<rect x="%d" y="2" width="11" height="12" fill="%s"/>' % (
            10 + step * 11, colour))
    legend.append('<text class="small" x="0" y="27">%d%%</text><text class="small" x="113" '
                  'y="27">100%%</text><text class="small" x="241" y="27" '
                  'text-anchor="end">%d%%</text></svg>' % (
                      round((1 - COLOUR_RANGE) * 100), round((1 + COLOUR_RANGE) * 100)))
    legend.append('<span><svg width="14" height="12" aria-hidden="true"><rect width="12" '
                  'height="12" fill="%s"/></svg> a rate, no reference</span>'
                  '<span><svg width="14" height="12" aria-hidden="true"><rect width="12" '
                  'height="12" fill="#f3f3f3" stroke="#ccc"/></svg> no rate</span>'
                  '<span><svg width="12" height="12" aria-hidden="true"><path class="mark-r" '
                  'd="M2 6l8 -4.5v9z"/></svg> regressed</span><span><svg width="12" height="12" '
                  'aria-hidden="true"><path class="mark-s" d="M2 6l8 -4.5v9z"/></svg> suspect'
                  "</span></div>" % NO_REFERENCE_COLOUR)
    section = ['<section id="heat"><h2>Heat map</h2>',
               '<p class="muted">A row per host, worst first; a column per check, oldest first; '
               "one panel per phase. Hover a cell for its figures%s; a host's name leads to its "
               "row of the table.</p>" % ("" if static else
                                          " (at this size the page makes them with its script)"),
               "".join(legend)]
    if hosts:
        section += ['<div class="scroll">', "".join(parts), "</div>"]
    if fleet.compact:
        from . import html_compact
        section.append(html_compact.heat_section(
            fleet.compact, len(hosts), html_compact.data(
                fleet.compact, fleet.by_host, {host: fleet.host_class(host)
                                               for host in fleet.compact},
                fleet.index, [check.label for check in checks]),
            fleet.by_host, {host: fleet.host_class(host) for host in fleet.compact},
            (left, panel, cell)))
    if not static:
        section.append('<script type="application/json" id="heat-data">%s</script>' % _script_json({
            "hosts": [_printable(host) for host in hosts],
            "phases": [kind.name for kind in PHASES],
            "checks": [check.label for check in checks],
            "references": [[figure(reference) for reference in row] for row in references],
            "cells": data_cells}))
    section.append("</section>")
    css = ["svg.heatmap g.row rect { width: %dpx; height: %dpx; }" % (cell, row_height - 1),
           "svg.heatmap .qn { fill: %s; }" % NO_REFERENCE_COLOUR]
    css += ["svg.heatmap .q%d { fill: %s; }" % (step, colour)
            for step, colour in enumerate(palette)]
    return "\n".join(section), "\n".join(css)


# --- the hosts' table ----------------------------------------------------------------

def _sparkline(rates: Sequence[Optional[float]], reference: Optional[float],
               status: Optional[str]) -> str:
    """The host's rate per check in one phase: a line, broken where it did not
    run, its reference dashed, its latest check a dot. Drawn in a view box ten
    times its size, in whole numbers (a thousand hosts have 3000 of them)."""
    width, height, pad = 800, 200, 25
    values = [rate for rate in rates if _finite(rate)]
    if analysis.usable_reference(reference):
        values.append(reference)
    if not values:
        return ""
    low, high = min(values), max(values)
    span = (high - low) or abs(high) or 1.0
    step = (width - 2 * pad) / max(1, len(rates) - 1)

    def y(value: float) -> int:
        return round(height - pad - (value - low) / span * (height - 2 * pad))

    lines, line = [], []
    for index, rate in enumerate(rates):
        if _finite(rate):
            line.append("%d %d" % (round(pad + index * step), y(rate)))
        elif line:
            lines.append(line)
            line = []
    if line:
        lines.append(line)
    parts = ['<svg class="spark" width="80" height="20" viewBox="0 0 %d %d" aria-hidden="true">'
             % (width, height)]
    if analysis.usable_reference(reference):
        parts.append('<path class="ref" d="M0 %dH%d"/>' % (y(reference), width))
    if lines:
        parts.append('<path d="%s"/>' % "".join(
            "M%s%s" % (points[0], "L" + " ".join(points[1:]) if len(points) > 1 else "")
            for points in lines))
    if rates and _finite(rates[-1]):
        parts.append('<circle class="s-%s" cx="%d" cy="%d" r="22"/>' % (
            status, round(pad + (len(rates) - 1) * step), y(rates[-1])))
    parts.append("</svg>")
    return "".join(parts)


NOISE_SOURCES = {"host": "of its own checks", "fleet": "the fleet's typical host's",
                 "class": "its class's typical host's",
                 "blend": "its own, leaning on its class's typical host's"}


def _value_cell(value: Optional[float], text: str, css: str = "", title: str = "") -> str:
    """A cell of figures; data-v, the number it sorts by, when its text is not
    that number (the script reads the text otherwise)."""
    return '<td%s%s%s>%s</td>' % (' class="%s"' % css if css else "",
                                  ' title="%s"' % _text(title) if title else "",
                                  "" if text == figure(value) else ' data-v="%s"' % (
                                      "%.6g" % value if _finite(value) else ""), text)


def _table(fleet: _Fleet) -> str:
    if not fleet.hosts:
        return ""
    compact = ""
    if fleet.compact:
        compact = ('<p class="muted" id="ok-rows">The %d hosts ok in every phase have no rows '
                   "here yet: <button id=\"ok-show\" type=\"button\" hidden>show them</button>"
                   '<span class="script-off"> (the page\'s script makes them)</span></p>'
                   % len(fleet.compact))
    head = ['<tr><th colspan="3"></th>'] + ['<th class="group first" colspan="5">%s</th>'
                                            % kind.name for kind in PHASES] + ["</tr>"]
    # (heading, how it sorts (None: it does not), CSS class, the value's key)
    columns: List[Tuple[str, Optional[str], str, str]] = [
        ("host", "text", "name", "host"), ("class", "text", "text", "class"),
        ("status", "number", "text", "status")]
    for kind in PHASES:
        columns += [("latest M/s", "number", "first", kind.key + ".latest"),
                    ("reference", "number", "", kind.key + ".reference"),
                    ("change", "number", "", kind.key + ".change"),
                    ("noise", "number", "", kind.key + ".noise"),
                    ("trend", None, "", kind.key + ".trend")]
    head.append("<tr>")
    for index, (name, sort, css, key) in enumerate(columns):
        attributes = ' data-key="%s"' % key
        if sort:
            attributes += ' data-column="%d" data-sort="%s"' % (index, sort)
        if css:
            attributes += ' class="%s"' % css
        head.append("<th%s>%s</th>" % (attributes, name))
    head.append("</tr>")
    rows = []
    for host in fleet.full:
        status = fleet.status[host]
        cells = ['<td class="name" title="%s">%s</td>' % (_text(host), _text(host)),
                 '<td class="text">%s</td>' % _text(fleet.host_class(host)),
                 '<td class="text" data-v="%d"><span class="badge s-%s">%s</span></td>' % (
                     STATUS_ORDER.index(status),
                     status, status)]
        for position, kind in enumerate(PHASES):
            record = fleet.record(host, kind)
            latest, reference = _number(record.get("latest")), _number(record.get("reference"))
            change, noise = _number(record.get("change_percent")), _number(
                record.get("noise_percent"))
            band = _number(record.get("band_percent"))
            below = record.get("status") in (REGRESSED, SUSPECT)
            cells.append(_value_cell(latest, figure(latest), "first"))
            cells.append(_value_cell(reference, figure(reference)))
            # Why it has its status, on every change: an ok host's too.
            cells.append(_value_cell(change, percent_text(change), "down" if below else "",
                                     record.get("why", "")))
            cells.append('<td data-v="%s"%s>%s</td>' % (
                "%.6g" % noise if _finite(noise) else "",
                ' title="band %.1f%% (%s); noise %s"' % (
                    band, _text(record.get("band_source", "")), NOISE_SOURCES.get(
                        record.get("noise_source", ""), "")) if _finite(band) else "",
                "-" if not _finite(noise) else "%.1f%%" % noise))
            cells.append("<td>%s</td>" % _sparkline(
                [_number(rate) for rate in record.get("rates", [])], reference,
                record.get("status")))
        rows.append('<tr id="%s" class="s-%s" data-host="%s" data-status="%s">%s</tr>' % (
            _anchor(fleet, host), status, _text(host), status, "".join(cells)))
    return "\n".join([
        '<section id="hosts-section"><h2>Hosts</h2>',
        '<p class="muted">Each phase\'s latest rate (millions per second), the host\'s reference '
        "(the median of its earlier checks), the change against it, its noise (its band on "
        "hover) and its rate over the checks. Click a column's header to sort by it.</p>",
        '<p class="filter" hidden><label>Filter: <input id="filter" type="search" '
        'placeholder="host name or status" autocomplete="off"></label> '
        '<span id="shown" class="muted"></span></p>',
        compact,
        '<div class="scroll"><table id="hosts" class="hosts"><thead>%s</thead><tbody>'
        % "".join(head),
        "\n".join(rows), "</tbody></table></div></section>"])


# --- the latest run --------------------------------------------------------------------

def _axis_ticks(high: float) -> List[float]:
    if not high > 0:
        return [0]
    raw = high / 4
    magnitude = 10 ** math.floor(math.log10(raw))
    step = next(factor * magnitude for factor in (1, 2, 2.5, 5, 10) if factor * magnitude >= raw)
    return [step * index for index in range(int(high / step) + 1)]


def _latest_run(fleet: _Fleet) -> str:
    if not fleet.runs:
        return ""
    latest = fleet.runs[-1]
    threshold = fleet.threshold
    intro = ('<section id="latest"><h2>The latest run</h2><p class="muted">%s: root %s, started '
             "%s, %d worker%s. Each worker's rate; the phase's median dashed, %s%% below it "
             "dotted; in red the workers more than that below the median.</p>" % (
                 _text(shown_path(latest.path)), _text(latest.host or "?"), _text(_when(latest)),
                 latest.processes - 1, "" if latest.processes == 2 else "s",
                 _text("%g" % threshold)))
    run = fleet.read_again(latest)
    if run is None:
        return intro + "<p>Its file could not be read again to draw its workers.</p></section>"
    if not run.phases:
        return intro + "<p>No cluster phases: a job of one process measures the root only.</p>" \
            "</section>"
    workers = run.processes - 1
    bars = workers <= MAX_BARS
    panel_width, gap = 330, 30
    labels = ["%s (%d)" % (_cut(_printable(worker.host), PAGE_BAR_HOST), worker.rank)
              for worker in run.phases[0].workers]
    left = math.ceil(12 + 6.2 * max(len(label) for label in labels)) if bars else 50
    bar_height = 14
    top = 40
    plot_height = bar_height * workers if bars else 220
    height = top + plot_height + 34
    width = left + len(run.phases) * (panel_width + gap)
    parts = ['<svg class="workers" id="workers" xmlns="http://www.w3.org/2000/svg" width="%d" '
             'height="%d" viewBox="0 0 %d %d" role="img" aria-label="rates of the latest run\'s '
             'workers">' % (width, height, width, height)]
    if bars:
        for index, label in enumerate(labels):
            parts.append('<text x="%d" y="%d" text-anchor="end" font-size="11">%s</text>' % (
                left - 6, top + index * bar_height + 11, _text(label)))
    for position, phase in enumerate(run.phases):
        x0 = left + position * (panel_width + gap)
        median = analysis.phase_median(phase)
        finite = [worker.millions for worker in phase.workers if math.isfinite(worker.millions)]
        high = max(finite + [median if _finite(median) else 0, 0]) * 1.05 or 1.0
        slow_count = sum(analysis.is_slow(worker.millions, median, threshold)
                         for worker in phase.workers)
        parts.append('<g class="phase" data-phase="%s"><text class="title" x="%d" y="16">%s, '
                     'median %s M/s</text><text class="small" x="%d" y="30">%d slow</text>' % (
                         phase.kind.key, x0, _text(phase.kind.name), figure(median), x0,
                         slow_count))
        for tick in _axis_ticks(high / 1.05):
            if bars:
                x = x0 + tick / high * panel_width
                parts.append('<line class="grid" x1="%.1f" y1="%d" x2="%.1f" y2="%d"/><text '
                             'class="small" x="%.1f" y="%d" text-anchor="middle">%s</text>' % (
                                 x, top, x, top + plot_height, x, top + plot_height + 14,
                                 "%g" % tick))
            else:
                y = top + plot_height - tick / high * plot_height
                parts.append('<line class="grid" x1="%d" y1="%.1f" x2="%d" y2="%.1f"/><text '
                             'class="small" x="%d" y="%.1f" text-anchor="end">%s</text>' % (
                                 x0, y, x0 + panel_width, y, x0 - 3, y + 3, "%g" % tick))
        if bars:
            for index, worker in enumerate(phase.workers):
                rate = worker.millions
                slow = analysis.is_slow(rate, median, threshold)
                relative = analysis.relative(rate, median)
                length = rate / high * panel_width if math.isfinite(rate) and rate > 0 else 0
                parts.append('<rect class="bar%s" x="%d" y="%d" width="%.1f" height="%d">'
                             "<title>%s (rank %d): %s M/s, %s of the median</title></rect>" % (
                                 " slow" if slow else "", x0, top + index * bar_height + 2,
                                 length, bar_height - 3, _text(worker.host), worker.rank,
                                 figure(rate), "-" if relative is None else "%.3f" % relative))
        else:
            ordered = sorted((worker for worker in phase.workers
                              if math.isfinite(worker.millions)), key=lambda w: w.millions)
            step = panel_width / max(1, len(ordered) - 1)
            points = ["%s%.1f %.1f" % ("L" if index else "M", x0 + index * step,
                                       top + plot_height - worker.millions / high * plot_height)
                      for index, worker in enumerate(ordered)]
            parts.append('<path class="curve" d="%s"/>' % "".join(points))
            for index, worker in enumerate(ordered):
                if analysis.is_slow(worker.millions, median, threshold):
                    parts.append('<circle class="dot slow" cx="%.1f" cy="%.1f" r="2.5"><title>'
                                 "%s (rank %d): %s M/s</title></circle>" % (
                                     x0 + index * step,
                                     top + plot_height - worker.millions / high * plot_height,
                                     _text(worker.host), worker.rank, figure(worker.millions)))
            parts.append('<text class="small" x="%d" y="%d">workers, sorted by rate</text>' % (
                x0, top + plot_height + 16))
        if _finite(median):
            for value, css in ((median, "median"), (median * (1 - threshold / 100.0), "limit")):
                if bars:
                    x = x0 + value / high * panel_width
                    parts.append('<line class="%s" x1="%.1f" y1="%d" x2="%.1f" y2="%d"/>' % (
                        css, x, top, x, top + plot_height))
                else:
                    y = top + plot_height - value / high * plot_height
                    parts.append('<line class="%s" x1="%d" y1="%.1f" x2="%d" y2="%.1f"/>' % (
                        css, x0, y, x0 + panel_width, y))
        parts.append('<line class="axis" x1="%d" y1="%d" x2="%d" y2="%d"/>' % (
            x0, top, x0, top + plot_height))
        parts.append("</g>")
    parts.append("</svg>")
    return intro + '<div class="scroll">' + "".join(parts) + "</div></section>"


# --- the context -------------------------------------------------------------------------

FACT_COLUMNS = (("kernel_release", "kernel"), ("c_library", "C library"),
                ("cpu_model", "CPU model"), ("logical_cpus", "CPUs"),
                ("memory_bytes", "memory"),
                ("transparent_huge_pages_enabled", "huge pages"),
                ("transparent_huge_pages_defrag", "huge page defrag"))


def _facts_by_host(record: Any) -> Dict[Any, Any]:
    """{host: facts} of one context record, the root's among them."""
    found: Dict[Any, Any] = {}
    if not isinstance(record, dict):
        return found
    root = record.get("root")
    if isinstance(root, dict) and isinstance(root.get("host"), str):
        found[root["host"]] = root
    for entry in record.get("hosts") or []:
        if isinstance(entry, dict) and isinstance(entry.get("facts"), dict):
            found[entry.get("host")] = entry["facts"]
    return found


def _fact_text(key: str, value: Any) -> str:
    if value is None:
        return "-"
    if key == "memory_bytes" and isinstance(value, int):
        return "%.1f GiB" % (value / 1024.0 ** 3)
    return str(value)


def _context(fleet: _Fleet) -> str:
    runs = fleet.runs
    if not runs:
        return ""
    parts = ['<section id="context"><h2>Context</h2>']
    latest = next((run for run in reversed(runs) if run.context), None)
    if latest is None:
        parts.append("<p>No run has a context record beside it (scripts/run.sh and the batch "
                     "scripts write one).</p></section>")
        return "\n".join(parts)
    again = fleet.read_again(latest)
    record: Dict[str, Any] = (again.context if again else None) or {}
    mpi: Dict[str, Any] = record["mpi"] if isinstance(record.get("mpi"), dict) else {}
    slurm = record.get("slurm") if isinstance(record.get("slurm"), dict) else None
    command = record.get("launcher_command")
    parts.append("<p>The record of %s: written %s; MPI: %s %s; Vellastron %s; launcher: "
                 "<code>%s</code>%s</p>" % (
                     _text(shown_path(context.record_path(latest.path))),
                     _text(record.get("time") or "?"), _text(mpi.get("implementation") or "?"),
                     _text(mpi.get("version") or ""),
                     _text(record.get("vellastron_version") or "?"),
                     _text(" ".join(str(part) for part in command)
                           if isinstance(command, list) else "?"),
                     "; Slurm job %s on %s" % (_text(slurm.get("job_id")),
                                               _text(slurm.get("node_list")))
                     if slurm else ""))
    facts = _facts_by_host(record)
    rows = []
    for host in fleet.hosts:
        host_facts = facts.get(host)
        if isinstance(host_facts, dict):
            rows.append('<tr><td><a href="#%s">%s</a></td><td>%s</td>%s</tr>' % (
                _anchor(fleet, host), _text(host), _text(fleet.host_class(host)),
                "".join("<td>%s</td>" % _text(_fact_text(key, host_facts.get(key)))
                        for key, _ in FACT_COLUMNS)))
    if rows:
        parts.append('<h3>Each host\'s facts</h3><div class="scroll"><table class="facts" '
                     'id="facts"><thead><tr><th>host</th><th>class</th>%s</tr></thead><tbody>%s'
                     "</tbody></table></div>" % (
                         "".join("<th>%s</th>" % name for _, name in FACT_COLUMNS),
                         "\n".join(rows)))
    else:
        parts.append("<p>The latest record holds no host's facts.</p>")
    # What changed under each host from one check to the next; a fact unknown
    # on either side is no change.
    changes = []
    previous: Dict[str, Dict[str, Any]] = {}   # host -> its facts at its last check
    for check in fleet.checks:
        run = next((run for run in reversed(check.runs) if run.context), None)
        if run is None:
            continue
        for host, values in run.change_facts():
            if host not in fleet.index:
                continue
            before = previous.get(host)
            if before is not None:
                for key, name in context.CHANGE_FACTS:
                    if before.get(key) is not None and values[key] is not None and \
                            before[key] != values[key]:
                        changes.append((check.label, host, name, before[key], values[key]))
            previous[host] = {key: values[key] if values[key] is not None else
                              (before or {}).get(key) for key in values}
    if changes:
        parts.append('<h3>Changes between checks</h3><div class="scroll"><table class="facts" '
                     'id="changes"><thead><tr><th>check</th><th>host</th><th>fact</th>'
                     "<th>before</th><th>after</th></tr></thead><tbody>%s</tbody></table></div>"
                     % "\n".join('<tr><td>%s</td><td><a href="#%s">%s</a></td><td>%s</td><td>%s'
                                 "</td><td>%s</td></tr>" % (
                                     _text(label), _anchor(fleet, host), _text(host),
                                     _text(name), _text(before), _text(after))
                                 for label, host, name, before, after in changes))
    else:
        parts.append("<p>No host's kernel, C library, huge page policy, CPU model or MPI "
                     "version changed between the checks that have records.</p>")
    parts.append("</section>")
    return "\n".join(parts)


# --- the page -------------------------------------------------------------------------------

def _resource(name: str) -> str:
    with open(os.path.join(HERE, name), encoding="utf-8") as stream:
        return stream.read()


def _digest(text: str) -> str:
    return "'sha256-%s'" % base64.b64encode(hashlib.sha256(text.encode("utf-8")).digest()
                                            ).decode("ascii")


def page(history: Optional[History], problems: Sequence[str], threshold: float,
         read_again: Callable[[Digest], Optional[Run]]) -> str:
    """The page of a history (None when no run could be read), with the
    messages of the inputs that could not be used. read_again gives the
    whole run of a digest: the latest run's, to draw its workers, and the
    latest context record's."""
    fleet = _Fleet(history, threshold, read_again)
    runs = fleet.runs
    heat = _heatmap(fleet)
    heat_html, heat_css = heat if heat else ("", "")
    style = _resource("html_page.css") + heat_css + "\n"
    script = _resource("html_page.js")
    # Nothing may be fetched, and only this page's own style and script apply.
    policy = ("default-src 'none'; style-src %s; script-src %s; img-src 'none'; "
              "base-uri 'none'; form-action 'none'" % (_digest(style), _digest(script)))
    title = "Vellastron fleet report"
    if runs:
        title += ", %s" % _when(runs[-1])[:10]
    body = [_verdict(fleet, problems), heat_html, _table(fleet), _latest_run(fleet),
            _context(fleet)]
    navigation = ['<nav><a href="#verdict">Verdict</a>'] + [
        '<a href="#%s">%s</a>' % (anchor, name)
        for anchor, name, present in (("heat", "Heat map", heat_html),
                                      ("hosts-section", "Hosts", fleet.hosts),
                                      ("latest", "Latest run", runs),
                                      ("context", "Context", runs)) if present] + ["</nav>"]
    return "\n".join([
        "<!DOCTYPE html>",
        '<html lang="en"><head><meta charset="utf-8">',
        '<meta http-equiv="Content-Security-Policy" content="%s">' % policy,
        '<meta name="viewport" content="width=device-width, initial-scale=1">',
        '<meta name="generator" content="vellastron-report %s">' % _text(version()),
        "<title>%s</title>" % _text(title),
        "<style>%s</style>" % style,
        "</head><body>",
        "".join(navigation),
        "\n".join(part for part in body if part),
        '<footer class="muted"><p>Made by vellastron-report %s from %d run%s.</p></footer>' % (
            _text(version()), len(runs), "" if len(runs) == 1 else "s"),
        "<script>%s</script>" % script,
        "</body></html>", ""])


def write(text: str, output: str) -> None:
    """Writes the page to output whole or not at all. OSError when it cannot."""
    write_whole(output, text.encode("utf-8", "backslashreplace"), ".vellastron-report-")
