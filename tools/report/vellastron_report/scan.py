"""A quick reading of a results file that the benchmark wrote as it writes
them, to what the fleet's verdicts use: the root's baseline rates and each
worker's host and rate per phase.

parse.py reads every report a user may hand over (console logs, copies
whose blank lines were lost, other line ends, launchers' messages), a line
at a time, and says where and why one is not a report. A fleet of thousands
of hosts and a year of checks is thousands of files of thousands of
workers, each as the benchmark wrote it: this module takes such a file in a
few passes of regular expressions over the whole text. It accepts only the
exact layout the benchmark writes, with the figures that parse.py accepts
as plain numbers, and gives the rates that parse.py would give; anything
else (another layout, a spelling of infinity, a line longer than any the
benchmark writes, a byte that is not UTF-8) gives None, and the file is
read by parse.py, which also words every error.
"""

import re
from typing import List, Optional, Tuple

from .parse import BANNER_START, FIGURE_LENGTH

# A figure as parse.parse_figure reads a plain number, of at most
# FIGURE_LENGTH characters (each figure of a report is followed by a blank).
_FIGURE = r"(?=\S{1,%d} )[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?" % FIGURE_LENGTH
# Far shorter than parse.MAX_LINE: a longer name is left to parse.py.
_NAME = r"[^\n]{0,1000}"
_MEGABYTES = r"Conventionally, it was: %s MB/sec\.\n" % _FIGURE
# (title, rate unit, has megabytes, a worker's "spent" words, "Overall" words)
_PHASES = (
    ("Power of Memory Allocation.", "Allocations", False, "This thread spent", "Overall, it was"),
    ("Low speeds:", "Executions", True, "The spent", "Overall, It was"),
    ("High speeds:", "Executions", True, "The system spent", "Overall, It was"),
)


def _baseline(title: str, unit: str, megabytes: bool) -> str:
    return (re.escape(title) + r"\nThe system spent: %s Secs\. \nIt was: (%s) Millions %s/sec\.\n"
            % (_FIGURE, _FIGURE, unit) + (_MEGABYTES if megabytes else "") + r"\n")


_HEAD = re.compile(
    re.escape(BANNER_START) + r"[^\n]{0,1000}\n\nThread\(s\): ([1-9]\d{0,9})\n\n"
    r"Force to be single thread\.\n\n"
    + "".join(_baseline(title, unit, megabytes) for title, unit, megabytes, _, _ in _PHASES)
    + r"\nMulti-Thread Enabled:\n\n" + re.escape(_PHASES[0][0]) + r"\n")


def _worker(unit: str, megabytes: bool, spent: str) -> "re.Pattern[str]":
    """A worker's lines in one phase: its rank, host and rate as groups."""
    return re.compile(r"Thread:([1-9]\d{0,9}) @(%s) %s: %s Secs\. \nThread:\1 @\2 It was: (%s) "
                      r"Millions %s/sec\.\n%s" % (_NAME, spent, _FIGURE, _FIGURE, unit,
                                                  _MEGABYTES if megabytes else ""))


def _summary(position: int) -> "re.Pattern[str]":
    """A phase's summary and, but after the last phase, the next one's title."""
    _, unit, megabytes, _, overall = _PHASES[position]
    text = (r"\n%s: %s Millions %s/sec\.\n" % (overall, _FIGURE, unit)
            + (_MEGABYTES + r"\n" if megabytes else "")
            + r"Multi-Thread Improvements: %s times\.\n\n" % _FIGURE
            + r"Among all nodes, the average per thread  was: %s Millions Allocations/sec\.\n"
            % _FIGURE + (_MEGABYTES if megabytes else ""))
    if position + 1 < len(_PHASES):
        text += r"\n\nMulti-Thread Enabled:\n\n%s\n" % re.escape(_PHASES[position + 1][0])
    return re.compile(text)


_WORKERS = [_worker(unit, megabytes, spent) for _, unit, megabytes, spent, _ in _PHASES]
_SUMMARIES = [_summary(position) for position in range(len(_PHASES))]
_SUMMARY_START = "\n\nOverall, "

# What scan gives: the process count, the root's rate per kernel, and per
# phase the workers' hosts and rates in rank order.
Scanned = Tuple[int, List[float], List[Tuple[List[str], List[float]]]]


def scan(text: str) -> Optional[Scanned]:
    """The figures of a results file's whole text, or None when it is not
    exactly as the benchmark writes a job of more than one process."""
    head = _HEAD.match(text)
    if head is None:
        return None
    processes = int(head.group(1))
    if processes < 2:
        return None
    baseline = [float(head.group(index)) for index in (2, 3, 4)]
    expected = [str(rank) for rank in range(1, processes)]
    phases = []
    position = head.end()
    for worker, summary in zip(_WORKERS, _SUMMARIES):
        # The summary's blank line ends the workers' lines: none of them is empty.
        end = text.find(_SUMMARY_START, position) + 1
        if end == 0:
            return None
        # The workers' lines follow one another with nothing between: every
        # piece that split leaves between two of them is empty.
        pieces = worker.split(text[position:end])
        if pieces[0::4] != [""] * (len(pieces) // 4 + 1) or pieces[1::4] != expected:
            return None
        phases.append((pieces[2::4], [float(rate) for rate in pieces[3::4]]))
        closing = summary.match(text, end)
        if closing is None:
            return None
        position = closing.end()
    if position != len(text):
        return None
    return processes, baseline, phases
