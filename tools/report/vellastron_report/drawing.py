"""The settings that the charts (chart.py, heatmap.py) and the page
(html_report.py) share, so that the same picture looks the same wherever it
is drawn, and the one way a label too long for its place is shortened."""

# A heat-map cell's colour is the host's rate over its own reference, from
# 70% to 130% of it; beyond that the colour saturates. On the page the range
# is cut into steps of 3%, about a host's noise.
COLOUR_RANGE = 0.3

# Up to this many workers a run's chart draws a bar per worker, with its host
# on the axis; beyond it the sorted distribution (plot's --max-bars default).
MAX_BARS = 300

# A host's label at most, in characters. The PNG and SVG charts of plot and
# history --plot have the width of a figure for it, and a label of thousands
# of characters overflows the font rasteriser; the page's rows sit in a
# narrow column beside the heat map, where a label is kept to what a row
# shows at a glance (the hosts' table shows every name whole).
CHART_LABEL = 60
PAGE_LABEL = 28
# The page's bars name a worker as "host (rank)": the host takes the label's
# width less the room of a rank.
PAGE_BAR_HOST = PAGE_LABEL - 4


def shortened(text: str, most: int) -> str:
    """text cut in the middle to most characters, where the numbers that tell
    one host from the next, at the end of its name, stay."""
    if len(text) <= most:
        return text
    keep = most - 1
    return text[:keep - keep // 2] + "\u2026" + text[len(text) - keep // 2:]
