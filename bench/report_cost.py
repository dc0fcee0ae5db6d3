"""Times vellastron-report on the files that report_cost.sh made and prints
the tables of RESULTS.md. Usage: report_cost.py DIR REPEATS

Each timing is the wall time of the whole command (interpreter start-up
included), the median of REPEATS runs; the commands that are compared run
alternately, so that a drift of the machine favours neither. With
VELLASTRON_BENCH_BEFORE set to another copy's vellastron-report, the
commands that both copies have are timed with it too.

The page of html over the weekly files is also measured: its size, and, when
node and the browser tests' driver are installed (npm ci in
tools/report/tests/browser), how long headless Chromium takes to load and
paint it."""

import glob
import json
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
COMMAND = os.path.join(HERE, "..", "tools", "report", "vellastron-report")
DRIVER = os.path.join(HERE, "..", "tools", "report", "tests", "browser", "drive.js")


def results_file(directory):
    (found,) = glob.glob(os.path.join(directory, "results_*.txt"))
    return found


def seconds(arguments):
    command = COMMAND
    if arguments[0] == "before":
        command, arguments = os.environ["VELLASTRON_BENCH_BEFORE"], arguments[1:]
    start = time.perf_counter()
    finished = subprocess.run([command] + arguments, stdin=subprocess.DEVNULL,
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
    before = os.environ.get("VELLASTRON_BENCH_BEFORE")
    for workers in sizes:
        path = results_file(os.path.join(directory, "sizes", str(workers)))
        commands = {
            "show": ["show", path],
            "show --csv": ["show", "--csv", path],
            "slow": ["slow", path],
            "slow --workers": ["slow", "--workers", path],
            "compare": ["compare", path, path],
            "plot --max-bars 1": ["plot", "--max-bars", "1", path, "-o", chart],
            "history (2 runs)": ["history", path, path],
        }
        if before:
            commands.update({"before: slow": ["before", "slow", path],
                             "before: compare": ["before", "compare", path, path]})
        rows[workers] = medians(commands, repeats)
    names = list(rows[sizes[0]])
    print("### Each command on one file, by workers (a host per worker)\n")
    print("Median wall time in seconds of %d runs, interpreter start-up included.\n"
          % repeats)
    print("| workers | " + " | ".join("`%s`" % name for name in names) + " |")
    print("|---:|" + "---:|" * len(names))
    for workers in sizes:
        print("| %d | " % workers + " | ".join("%.3f" % rows[workers][name] for name in names)
              + " |")
    low = sizes[0]
    print("\nMilliseconds per 1000 workers beyond the smallest file (%d workers): steady "
          "when the cost is linear, growing with the size when it is quadratic.\n" % low)
    print("| workers | " + " | ".join("`%s`" % name for name in names) + " |")
    print("|---:|" + "---:|" * len(names))
    for workers in sizes[1:]:
        print("| %d | " % workers + " | ".join(
            "%.0f" % ((rows[workers][name] - rows[low][name]) / (workers - low) * 1e6)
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
    page_cost(directory, weekly, repeats)


def rendering_seconds(page, repeats):
    """Median seconds headless Chromium takes to load and paint the page; None
    without node or the driver's packages."""
    if not os.path.isdir(os.path.join(os.path.dirname(DRIVER), "node_modules", "puppeteer-core")):
        return None
    plan = os.path.join(os.path.dirname(page), "plan.json")
    with open(plan, "w") as stream:
        json.dump({"page": page, "steps": []}, stream)
    taken = []
    for _ in range(repeats):
        finished = subprocess.run(["node", DRIVER, plan], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True)
        if finished.returncode != 0:
            sys.exit("the browser failed: %s" % finished.stderr)
        seen = json.loads(finished.stdout)
        if seen["console"] or seen["errors"] or seen["requests"] != [seen["page"]]:
            sys.exit("the page did not load cleanly: %s" % finished.stdout)
        taken.append(seen["load_milliseconds"] / 1000)
    return statistics.median(taken)


def page_cost(directory, weekly, repeats):
    """html against history on the same files, the page's size and its
    rendering time."""
    page = os.path.join(directory, "fleet.html")
    times = medians({"history": ["history"] + weekly,
                     "html": ["html", "-o", page] + weekly}, repeats)
    size = os.path.getsize(page)
    rendering = rendering_seconds(page, repeats)
    print("\n### html over the same %d weekly files (1000 hosts)\n" % len(weekly))
    print("| figure | value | target |")
    print("|---|---:|---|")
    print("| `history`, seconds | %.3f | |" % times["history"])
    print("| `html`, seconds | %.3f | |" % times["html"])
    print("| `html` against `history` | %.2f | at most 3 |" % (times["html"] / times["history"]))
    print("| page size, MB | %.2f | at most 10 |" % (size / 1e6))
    print("| headless Chromium, load and paint, seconds | %s | under 5 |" % (
        "not measured (no driver)" if rendering is None else "%.2f" % rendering))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2]))
