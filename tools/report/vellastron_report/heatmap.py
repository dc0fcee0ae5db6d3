"""The heat map of a history: one panel per phase, a row per host (worst
first) and a column per check (oldest first), each cell the host's rate in
that check divided by its own reference, the median of its earlier checks.
Regressed hosts are marked beside the latest check, suspect ones apart.
Labels are thinned so that a chart of a thousand hosts and a year of weekly
checks stays readable."""

import math

import numpy
from matplotlib import colors

from .chart import check_size, save, set_up
from .chart import label as axis_label
from .history import SUSPECT, History
from .model import PHASES

WIDTH_INCHES = 13
INCHES_PER_HOST = 0.12
MIN_HEIGHT_INCHES = 4
MAX_HEIGHT_INCHES = 16
# Host labels are thinned to one per this many points of height.
POINTS_PER_LABEL = 8.5
# What the figure needs besides the rows: titles, dates, margins.
FRAME_INCHES = 2.5
MAX_CHECK_LABELS = 14
# Cells from half to one and a half times the host's reference; beyond that
# the colour saturates.
COLOUR_RANGE = 0.5
ABSENT_COLOUR = "#d9d9d9"


def _step(count: int, most: int) -> int:
    return max(1, math.ceil(count / most))


def _plural(count: int, word: str) -> str:
    return "%d %s%s" % (count, word, "" if count == 1 else "s")


def _cells(history: History, position: int) -> numpy.ndarray:
    """hosts × checks: rate / reference, nan where there is none."""
    table = numpy.full((len(history.hosts), len(history.checks)), numpy.nan)
    for row, host in enumerate(history.hosts):
        record = history.by_host[host][position]
        reference = record.own_reference
        if reference is None or not math.isfinite(reference) or reference <= 0:
            continue
        for column, rate in enumerate(record.rates):
            if rate is not None and math.isfinite(rate):
                table[row, column] = rate / reference
    return table


def draw(history: History, output: str, image_format: str) -> None:
    hosts, checks = history.hosts, history.checks
    height = min(MAX_HEIGHT_INCHES,
                 max(MIN_HEIGHT_INCHES, INCHES_PER_HOST * len(hosts) + FRAME_INCHES))
    check_size(WIDTH_INCHES, height)
    pyplot = set_up()
    figure, panels = pyplot.subplots(1, len(PHASES), sharey=True, squeeze=False,
                                     figsize=(WIDTH_INCHES, height), layout="constrained")
    colour_map = pyplot.get_cmap("RdBu").with_extremes(bad=ABSENT_COLOUR)
    norm = colors.TwoSlopeNorm(vmin=1 - COLOUR_RANGE, vcenter=1, vmax=1 + COLOUR_RANGE)

    row_points = (height - FRAME_INCHES) * 72 / max(1, len(hosts))
    host_step = max(1, math.ceil(POINTS_PER_LABEL / row_points))
    check_step = _step(len(checks), MAX_CHECK_LABELS)
    # The latest check is always labelled.
    check_ticks = sorted(set(range(len(checks) - 1, -1, -check_step)))
    check_labels = [check.label for check in checks]
    image = None
    for position, (axes, kind) in enumerate(zip(panels[0], PHASES)):
        image = axes.imshow(_cells(history, position), cmap=colour_map, norm=norm,
                            aspect="auto", interpolation="nearest")
        regressed = [row for row, host in enumerate(hosts)
                     if history.by_host[host][position].regressed]
        suspect = [row for row, host in enumerate(hosts)
                   if history.by_host[host][position].status == SUSPECT]
        size = 14 if len(hosts) <= 100 else 5
        if regressed:
            # Inside the latest check's cells, at their right edge.
            axes.scatter([len(checks) - 1 + 0.3] * len(regressed), regressed, marker="<",
                         color="black", s=size, zorder=3)
        if suspect:
            axes.scatter([len(checks) - 1 + 0.3] * len(suspect), suspect, marker="<",
                         facecolors="none", edgecolors="black", s=size, zorder=3)
        axes.set_title("%s: %d regressed, %d suspect" % (kind.name, len(regressed),
                                                         len(suspect)), fontsize=10)
        axes.set_xticks(check_ticks)
        axes.set_xticklabels([check_labels[index] for index in check_ticks], rotation=90,
                             fontsize=7)
        axes.set_xlim(-0.5, len(checks) - 0.5)
    host_ticks = list(range(0, len(hosts), host_step))
    panels[0][0].set_yticks(host_ticks)
    labels = panels[0][0].set_yticklabels([axis_label(hosts[index]) for index in host_ticks],
                                          fontsize=7 if len(host_ticks) > 30 else 9)
    for label, index in zip(labels, host_ticks):
        if any(record.regressed for record in history.by_host[hosts[index]]):
            label.set_color("#d62728")
    panels[0][0].set_ylabel("hosts, worst first" + (
        " (every %d%s labelled)" % (host_step, "nd" if host_step == 2 else "th")
        if host_step > 1 else ""))
    bar = figure.colorbar(image, ax=panels[0].tolist(), shrink=min(1.0, 6 / height),
                          extend="both")
    bar.set_label("rate / the host's median of its earlier checks")
    figure.suptitle("%s, %s, latest %s\n\u25c0 regressed: below its own band (at least "
                    "%g%%), confirmed; \u25c1 suspect: below it once; grey: no figure, or no "
                    "earlier check" % (
                        _plural(len(hosts), "host"), _plural(len(checks), "check"),
                        checks[-1].started.strftime("%Y-%m-%d %H:%M"), history.threshold),
                    x=0.01, ha="left", fontsize=10)
    save(figure, output, image_format)
