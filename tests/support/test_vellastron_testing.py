"""The expected report's patterns against the reports they are made from:
every report in tests/integration/expected passes as the job that wrote it,
whatever the number of its workers; a report that differs from it anywhere
but in its measured figures fails."""

# ctest: no jobs (runs beside other tests)

import pytest

from vellastron_testing import (RESULTS_PREFIX, check_report, expected_report, expected_text)

LAUNCH_DIRECTORY = "/runs/launch"
TIME_TEXT = "local date 2024.11.05 time 09.41.07.txt"

# The reports and the placement of the jobs that wrote them
# (tests/integration/cluster_report_test.cpp, baseline_report_test.cpp).
GOLDEN = [
    ("one_process", ["NODE01"]),
    ("two_processes", ["NODE01", "worker-with-a-long-name"]),
    ("three_processes", ["NODE01", "a-very-long-worker-name-07", "w2"]),
    ("four_processes", ["root-node", "node-long-name-0001", "n2", "mid-name"]),
]


def golden(stem):
    console = expected_text(stem + ".console.txt").replace("@DIR@", LAUNCH_DIRECTORY)
    return console.splitlines(), expected_text(stem + ".file.txt").splitlines()


@pytest.mark.parametrize("stem,placement", GOLDEN, ids=[case[0] for case in GOLDEN])
def test_each_golden_report_passes_as_its_own_job(stem, placement):
    console, file = golden(stem)
    problems, captures, matched = check_report(console, file,
                                               expected_report(placement, LAUNCH_DIRECTORY))
    assert problems == []
    assert matched == len(console)
    assert captures["results_file"] == "%s%s @ %s" % (RESULTS_PREFIX, placement[0], TIME_TEXT)


def edit(lines, old, new, count=1):
    """lines with the first `count` occurrences of old replaced by new;
    old must be there."""
    text = "\n".join(lines)
    assert old in text
    return text.replace(old, new, count).split("\n")


THREE = GOLDEN[2][1]

# case, change to the console, change to the file, placement
CHANGED = [
    ("a figure of zero", ("spent: 0.125 ", "spent: 0 "), None, THREE),
    ("an infinite figure", None, ("It was: 134.218 ", "It was: inf "), THREE),
    ("a figure on the console unlike the file's", ("was: 167.772 ", "was: 167.773 "), None, THREE),
    ("the console's wording in the file", None, ("The spent: ", "The system spent: "), THREE),
    ("the file's wording on the console", ("per thread was", "per thread  was"), None, THREE),
    ("one space less", ("Secs. ", "Secs."), None, THREE),
    ("the workers in another order", None, None, [THREE[0], THREE[2], THREE[1]]),
    ("another root", None, None, ["NODE02"] + THREE[1:]),
    ("a worker more", None, None, THREE + ["w3"]),
    ("a worker less", None, None, THREE[:2]),
    ("a path with a backslash", ("launch/results", "launch\\results"), None, THREE),
    ("a line missing", ("Force to be single thread.\n\n", "Force to be single thread.\n"),
     None, THREE),
    ("a line more after the console's end", ("Press Enter to Exit.", "Press Enter to Exit.\n"),
     None, THREE),
    ("a line more after the file's end", None, ("544 MB/sec.", "544 MB/sec.\n"), THREE),
    ("another world size", ("Thread(s): 3", "Thread(s): 4"), None, THREE),
]


@pytest.mark.parametrize("case,console_change,file_change,placement", CHANGED,
                         ids=[case[0] for case in CHANGED])
def test_any_change_but_a_figure_fails(case, console_change, file_change, placement):
    console, file = golden("three_processes")
    if console_change:
        console = edit(console, *console_change)
    if file_change:
        file = edit(file, *file_change)
    problems, _, _ = check_report(console, file, expected_report(placement, LAUNCH_DIRECTORY))
    assert problems != []


def test_a_report_cut_short_matches_as_far_as_it_goes():
    console, file = golden("four_processes")
    cut = console.index("Low speeds:", 20) + 3  # the first worker's lines of that phase
    file_cut = file.index("Low speeds:", 15) + 3
    expected = expected_report(GOLDEN[3][1], LAUNCH_DIRECTORY)
    launcher_message = ["mpirun noticed that process rank 2 exited on signal 9"]
    problems, _, matched = check_report(console[:cut] + launcher_message, file[:file_cut],
                                        expected, whole=False)
    assert (problems, matched) == ([], cut)
    # The file may not hold less than the console shows.
    problems, _, _ = check_report(console[:cut], file[:file_cut - 1], expected, whole=False)
    assert problems != []
