"""How every writer spells a figure: numbers, ratios and percents for
people, JSON and CSV for programs, and aligned columns. The commands'
printers (output.py, history_report.py, html_report.py, metrics.py) all
write through these."""

import json
import math
from typing import Any, Dict, Iterator, List, Optional, Sequence, TextIO, Tuple

from .paths import shown_text


def figure(value: Optional[float]) -> str:
    """A figure the way the report writes it (six significant digits)."""
    return "-" if value is None else "%g" % value


def ratio_text(value: Optional[float]) -> str:
    return "-" if value is None else "%.3f" % value


def percent_text(value: Optional[float]) -> str:
    return "n/a" if value is None else "%+.1f%%" % value


def plural(count: int, word: str) -> str:
    """"3 hosts", "1 host"."""
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


def _groups(header: Sequence[Optional[str]]) -> Iterator[Tuple[int, int]]:
    """(start, end) of each header cell with the None cells that follow it."""
    index = 0
    while index < len(header):
        end = index + 1
        while end < len(header) and header[end] is None:
            end += 1
        yield index, end
        index = end


def render_columns(header_rows: Sequence[Sequence[Optional[str]]],
                   rows: Sequence[Sequence[str]], right_from: int) -> str:
    """Aligned columns: the first right_from columns to the left, the others to
    the right. A header cell of None belongs to the group on its left."""
    # A host name's escape or carriage return is shown escaped, as in paths.
    shown = [[shown_text(cell) for cell in row] for row in rows]
    count = max(len(row) for row in list(header_rows) + shown)
    widths = [0] * count
    for row in shown:
        for index, cell in enumerate(row):
            widths[index] = max(widths[index], len(cell))

    def span(index: int, end: int) -> int:
        return sum(widths[index:end]) + 2 * (end - index - 1)

    # A group title spans its columns; the last column of the group widens
    # when the title is longer than the group.
    for header in header_rows:
        for index, end in _groups(header):
            title = header[index] or ""
            if len(title) > span(index, end):
                widths[end - 1] += len(title) - span(index, end)
    lines: List[str] = []
    for header in header_rows:
        cells = []
        for index, end in _groups(header):
            title = header[index] or ""
            if end - index == 1 and index >= right_from:
                cells.append(title.rjust(span(index, end)))
            else:
                cells.append(title.ljust(span(index, end)))
        lines.append("  ".join(cells).rstrip())
    for row in shown:
        cells = [cell.ljust(widths[i]) if i < right_from else cell.rjust(widths[i])
                 for i, cell in enumerate(row)]
        lines.append("  ".join(cells).rstrip())
    return "\n".join(lines)


# The layout of every command's JSON. It goes up when a field is renamed,
# removed, retyped or changes meaning; a new field leaves it as it is.
JSON_FORMAT = 1


def write_json(document: Any, stream: TextIO) -> None:
    """A command's JSON: a list of records, each of which says the layout's
    format first, or one object that says it. Two spaces of indent, ASCII
    only, the fields in the order they were built, and a final newline."""
    if isinstance(document, list):
        document = [{"format": JSON_FORMAT, **record} for record in document]
    else:
        document = {"format": JSON_FORMAT, **document}
    json.dump(document, stream, indent=2, allow_nan=False)
    stream.write("\n")


def json_number(value: Optional[float]) -> Any:
    """A figure for JSON, which has no infinity or not-a-number: those become
    the strings "inf", "-inf" and "nan"."""
    if value is None or math.isfinite(value):
        return value
    if math.isnan(value):
        return "nan"
    return "inf" if value > 0 else "-inf"


def csv_figure(value: Optional[float]) -> Any:
    if value is None:
        return ""
    return repr(float(value)) if math.isfinite(value) else json_number(value)


def change_text(change: Dict[str, Any]) -> str:
    """One change of a context_changes list, for people."""
    return "%s: %s \u2192 %s" % (change["name"], change["before"], change["after"])
