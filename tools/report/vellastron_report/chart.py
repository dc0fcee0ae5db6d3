"""Charts of the workers' rates: one row of panels per run, one panel per
phase. Up to max_bars workers each worker is a bar with its host on the axis;
beyond that the rates are drawn as a sorted distribution. The phase's median
is marked and the workers that slow would name are highlighted.

A rate that cannot be drawn (not a number, infinite, or so large that the
axis would overflow) is written out where its bar would start, or in the
corner of a distribution's panel; long host names are shortened in the
middle. A damaged file still gives a chart."""

from __future__ import annotations

import io
import math
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

# Without matplotlib the import raises ImportError. Importing changes none of
# its settings: each chart calls set_up() before it draws.
import matplotlib
from matplotlib.lines import Line2D
from matplotlib.patches import Patch

from . import analysis
from .drawing import CHART_LABEL, shortened
from .model import Phase, Run
from .whole_file import write_whole
from .paths import shown_path, shown_text

if TYPE_CHECKING:   # in typing from Python 3.10 on; the tool runs on older ones too
    from typing import TypeGuard

# Text stays text in SVG (searchable, selectable), and ids are stable. Host
# names and paths are drawn as they are: a name with two dollar signs is no
# formula.
SETTINGS = {
    "svg.fonttype": "none",
    "svg.hashsalt": "vellastron-report",
    "text.parse_math": False,
}


def set_up() -> Any:
    """matplotlib's pyplot, set up for drawing into files: the Agg backend,
    whatever display there is, and the settings above. Every chart calls it
    before it draws; calling it again changes nothing more."""
    matplotlib.use("Agg")
    matplotlib.rcParams.update(SETTINGS)
    from matplotlib import pyplot
    return pyplot


BAR_COLOUR = "#4c72b0"
SLOW_COLOUR = "#d62728"
MEDIAN_COLOUR = "#222222"
THRESHOLD_COLOUR = "#d62728"

# Vertical space per worker bar, and what a row needs besides its bars.
INCHES_PER_BAR = 0.2
ROW_MARGIN_INCHES = 1.3
DISTRIBUTION_ROW_INCHES = 3.2
LEGEND_INCHES = 0.4
DPI = 100
# matplotlib refuses images of 2^16 pixels or more in either direction.
MAX_PIXELS = 2 ** 16 - 1
# Beyond this many millions per second a rate is no measurement, and an axis
# around it overflows a double in the tick arithmetic: it is written, not drawn.
MAX_DRAWN_RATE = 1e300
# A row title's characters at most (the root's results file).
MAX_TITLE = 120


def label(text: str, limit: int = CHART_LABEL) -> str:
    """text as a chart shows it: escaped as paths are, and shortened in the
    middle beyond limit characters."""
    return shortened(shown_text(text), limit)


def check_size(width_inches: float, height_inches: float, advice: str = "") -> None:
    """Refuses, before anything is drawn, a chart too large to be an image."""
    for inches, what in ((width_inches, "wide"), (height_inches, "high")):
        if inches * DPI > MAX_PIXELS:
            raise ValueError("the chart would be %d pixels %s, more than an image can be%s"
                             % (inches * DPI, what, advice))


def drawable(value: Optional[float]) -> TypeGuard[float]:
    return value is not None and math.isfinite(value) and abs(value) <= MAX_DRAWN_RATE


def _row_title(run: Run) -> str:
    parts = ["root %s" % label(run.host) if run.host is not None
             else label(shown_path(run.path), MAX_TITLE)]
    if run.started is not None:
        parts.append(run.started.strftime("%Y-%m-%d %H:%M:%S"))
    workers = run.processes - 1
    parts.append("%d worker%s" % (workers, "" if workers == 1 else "s"))
    return ", ".join(parts)


def _mark_median(axes: Any, reference: Optional[float], threshold: float,
                 vertical: bool) -> None:
    if not drawable(reference):
        return
    line = axes.axvline if vertical else axes.axhline
    line(reference, color=MEDIAN_COLOUR, linestyle="--", linewidth=1)
    line(reference * (1 - threshold / 100.0), color=THRESHOLD_COLOUR, linestyle=":",
         linewidth=1)


def _bars(axes: Any, phase: Phase, threshold: float, labels: List[str]) -> None:
    reference = analysis.phase_median(phase)
    rates = [worker.millions for worker in phase.workers]
    positions = list(range(len(rates)))
    colours = [SLOW_COLOUR if analysis.is_slow(rate, reference, threshold) else BAR_COLOUR
               for rate in rates]
    axes.barh(positions, [rate if drawable(rate) else 0 for rate in rates],
              color=colours, height=0.8)
    for position, rate in zip(positions, rates):
        if not drawable(rate):
            axes.text(0, position, " %g" % rate, va="center", fontsize=7)
    axes.set_yticks(positions)
    axes.set_yticklabels(labels, fontsize=7 if len(labels) > 40 else 9)
    axes.set_ylim(len(rates) - 0.5, -0.5)   # rank 1 at the top
    axes.margins(x=0.02)
    _mark_median(axes, reference, threshold, vertical=True)
    axes.set_xlabel("millions per second")


# In the distribution view, the slow workers named on the curve at most.
MAX_NAMED = 8


def _distribution(axes: Any, phase: Phase, threshold: float) -> None:
    reference = analysis.phase_median(phase)
    workers = sorted((worker for worker in phase.workers if drawable(worker.millions)),
                     key=lambda worker: worker.millions)
    rates = [worker.millions for worker in workers]
    positions = list(range(1, len(rates) + 1))
    axes.plot(positions, rates, color=BAR_COLOUR, linewidth=1)
    slow = [(position, worker) for position, worker in zip(positions, workers)
            if analysis.is_slow(worker.millions, reference, threshold)]
    if slow:
        axes.scatter([p for p, _ in slow], [w.millions for _, w in slow], color=SLOW_COLOUR,
                     s=8, zorder=3)
        # The slowest first, each named once with its host and rank.
        for index, (position, worker) in enumerate(slow[:MAX_NAMED]):
            axes.annotate("%s (%d)" % (label(worker.host), worker.rank),
                          (position, worker.millions),
                          xytext=(8, 2 + 9 * index), textcoords="offset points", fontsize=7,
                          color=SLOW_COLOUR)
        if len(slow) > MAX_NAMED:
            axes.annotate("and %d more slow" % (len(slow) - MAX_NAMED),
                          (slow[MAX_NAMED][0], slow[MAX_NAMED][1].millions),
                          xytext=(8, 2 + 9 * MAX_NAMED), textcoords="offset points",
                          fontsize=7, color=SLOW_COLOUR)
    # The rates off the curve are named in the panel's corner.
    undrawn = [worker for worker in phase.workers if not drawable(worker.millions)]
    if undrawn:
        names = ["%s (%d) %g" % (label(worker.host), worker.rank, worker.millions)
                 for worker in undrawn[:MAX_NAMED]]
        if len(undrawn) > MAX_NAMED:
            names.append("and %d more" % (len(undrawn) - MAX_NAMED))
        axes.text(0.02, 0.98, "not drawn:\n" + "\n".join(names), transform=axes.transAxes,
                  va="top", fontsize=7)
    _mark_median(axes, reference, threshold, vertical=False)
    axes.set_xlabel("workers, sorted by rate")
    axes.xaxis.get_major_locator().set_params(integer=True)
    axes.set_ylabel("millions per second")


def _shared_limits(runs: Sequence[Run]) -> Dict[str, Tuple[float, float]]:
    """{phase key: (lowest, highest)}: the range of the drawable rates of
    every worker in every run, from 0 at most, so that the rows of a chart
    share one rate axis per phase."""
    limits: Dict[str, Tuple[float, float]] = {}
    for run in runs:
        for phase in run.phases:
            rates = [worker.millions for worker in phase.workers if drawable(worker.millions)]
            if rates:
                low, high = limits.get(phase.kind.key, (0, 0))
                limits[phase.kind.key] = (min(low, min(rates)), max(high, max(rates)))
    return limits


def _legend(bars: bool, distributions: bool, threshold: float) -> List[Any]:
    handles = []
    if bars:
        handles += [Patch(color=BAR_COLOUR, label="worker"),
                    Patch(color=SLOW_COLOUR, label="slow worker")]
    if distributions:
        handles += [Line2D([], [], color=BAR_COLOUR, label="the workers' rates, sorted"),
                    Line2D([], [], color=SLOW_COLOUR, marker="o", markersize=4, linestyle="",
                           label="slow worker (named: host (rank))")]
    return handles + [
        Line2D([], [], color=MEDIAN_COLOUR, linestyle="--", label="phase median"),
        Line2D([], [], color=THRESHOLD_COLOUR, linestyle=":",
               label="%g%% below the median" % threshold)]


def draw(runs: Sequence[Run], output: str, image_format: str, threshold: float,
         max_bars: int) -> None:
    """Writes the chart of the runs that have cluster phases to output."""
    heights = []
    for run in runs:
        workers = run.processes - 1
        heights.append(INCHES_PER_BAR * workers + ROW_MARGIN_INCHES if workers <= max_bars
                       else DISTRIBUTION_ROW_INCHES)
    check_size(13, sum(heights) + LEGEND_INCHES, " (give fewer files or a lower --max-bars)")
    pyplot = set_up()
    figure = pyplot.figure(figsize=(13, sum(heights) + LEGEND_INCHES), layout="constrained")
    rows = figure.subfigures(len(runs) + 1, 1, squeeze=False,
                             height_ratios=heights + [LEGEND_INCHES])[:, 0]
    limits = _shared_limits(runs)
    for row, run in zip(rows, runs):
        bars = run.processes - 1 <= max_bars
        panels = row.subplots(1, len(run.phases), sharey=bars, squeeze=False)[0]
        labels = ["%s (%d)" % (label(worker.host), worker.rank)
                  for worker in run.phases[0].workers]
        for axes, phase in zip(panels, run.phases):
            if bars:
                _bars(axes, phase, threshold, labels)
            else:
                _distribution(axes, phase, threshold)
            reference = analysis.phase_median(phase)
            axes.set_title("%s, median %s M/s" % (
                phase.kind.name, "n/a" if reference is None else "%g" % reference), fontsize=10)
            axes.grid(axis="x" if bars else "y", linestyle=":", linewidth=0.5)
            low, high = limits.get(phase.kind.key, (0, 0))
            if high > low:
                margin = (high - low) * 0.05
                (axes.set_xlim if bars else axes.set_ylim)(low - (margin if low < 0 else 0),
                                                           high + margin)
        row.suptitle(_row_title(run), x=0.01, ha="left", fontsize=11)
    counts = [run.processes - 1 for run in runs]
    rows[-1].legend(
        handles=_legend(any(count <= max_bars for count in counts),
                        any(count > max_bars for count in counts), threshold),
        loc="center", ncol=6, frameon=False, fontsize=9)
    save(figure, output, image_format)


def save(figure: Any, output: str, image_format: str) -> None:
    """Writes the figure to output and closes it. Drawn in full before the
    file is touched, which then appears whole or not at all."""
    pyplot = set_up()
    metadata = {"Date": None} if image_format == "svg" else {"Software": None}
    image = io.BytesIO()
    try:
        figure.savefig(image, format=image_format, dpi=DPI, metadata=metadata)
    finally:
        pyplot.close(figure)
    write_whole(output, image.getvalue(), ".chart-")
