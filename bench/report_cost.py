"""Times vellastron-report on the files that report_cost.sh made and prints
the tables of RESULTS.md. Usage: report_cost.py DIR REPEATS

Each timing is the wall time of the whole command (interpreter start-up
included), the median of REPEATS runs; the commands that are compared run
alternately, so that a drift of the machine favours neither."""

import glob
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND = os.path.join(HERE, "..", "tools", "report", "vellastron-report")


def results_file(directory):
    (found,) = glob.glob(os.path.join(directory, "results_*.txt"))
    return found


def seconds(arguments):
    start = time.perf_counter()
    finished = subprocess.run([COMMAND] + arguments, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if finished.returncode not in (0, 3):
        sys.exit("%s failed (%d): %s" % (" ".join(arguments[:2]), finished.returncode,
                                         finished.stderr.decode(errors="replace")))
    return elapsed


def medians(commands, repeats):
    """{name: median seconds}, the commands taken in turn, round by round."""
    taken = {name: [] for name in commands}
    for _ in range(repeats):
        for name, arguments in commands.items():
            taken[name].append(seconds(arguments))
    return {name: statistics.median(values) for name, values in taken.items()}


def main(directory, repeats):
    sizes = sorted(int(name) for name in os.listdir(os.path.join(directory, "sizes")))
    chart = os.path.join(directory, "chart.png")
    heat = os.path.join(directory, "heat.png")
    rows = {}
    for workers in sizes:
        path = results_file(os.path.join(directory, "sizes", str(workers)))
        rows[workers] = medians({
            "show": ["show", path],
            "show --csv": ["show", "--csv", path],
            "slow": ["slow", path],
            "slow --workers": ["slow", "--workers", path],
            "compare": ["compare", path, path],
            "plot": ["plot", path, "-o", chart],
            "history (2 runs)": ["history", path, path],
        }, repeats)
    names = list(rows[sizes[0]])
    print("### Each command on one file, by workers (a host per worker)\n")
    print("Median wall time in seconds of %d runs, interpreter start-up included; the last "
          "row is the cost per 1000 extra workers between the smallest and the largest "
          "file.\n" % repeats)
    print("| workers | " + " | ".join("`%s`" % name for name in names) + " |")
    print("|---:|" + "---:|" * len(names))
    for workers in sizes:
        print("| %d | " % workers + " | ".join("%.3f" % rows[workers][name] for name in names)
              + " |")
    low, high = sizes[0], sizes[-1]
    print("| per 1000 | " + " | ".join(
        "%.3f" % ((rows[high][name] - rows[low][name]) / (high - low) * 1000) for name in names)
        + " |")
    if len(sizes) >= 3:
        middle = sizes[len(sizes) // 2]
        print("\nGrowth from %d to %d workers against growth from %d to %d, per worker "
              "(1.0 is linear):\n" % (middle, high, low, middle))
        print("| " + " | ".join("`%s`" % name for name in names) + " |")
        print("|" + "---:|" * len(names))
        print("| " + " | ".join("%.2f" % (
            ((rows[high][name] - rows[middle][name]) / (high - middle))
            / ((rows[middle][name] - rows[low][name]) / (middle - low)))
            for name in names) + " |")

    weekly = sorted(glob.glob(os.path.join(directory, "weeks", "*", "results_*.txt")))
    folders = sorted(glob.glob(os.path.join(directory, "weeks", "*", "")))
    weeks = medians({
        "show --csv": ["show", "--csv"] + weekly,
        "history": ["history"] + weekly,
        "history (folders)": ["history"] + folders,
        "history --json": ["history", "--json"] + weekly,
    }, repeats)
    plotted = medians({"history --plot": ["history", "--plot", heat] + weekly}, 1)
    print("\n### history over %d weekly files of 1000 workers each\n" % len(weekly))
    print("| command | seconds | against `show --csv` |")
    print("|---|---:|---:|")
    for name, value in list(weeks.items()) + list(plotted.items()):
        print("| `%s` | %.3f | %.2f |" % (name, value, value / weeks["show --csv"]))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
