"""Random damage to real reports. Every command, given a damaged copy of a
results file or console log that the benchmark wrote under the test shim,
ends with exit status 0, 2 or 3 (3 from slow only) and never a traceback; a
copy that cannot be read gives status 2 and one line on standard error.

The commands run in this process (cli.main with its output captured in
strict UTF-8, as PYTHONIOENCODING=utf-8 makes it), so a few hundred copies
take seconds. A warning of a library (matplotlib's among them) is a fault
too: it would reach the user's terminal. The suite runs fixed seeds, the
second as far as the copy that gave a host name of 5000 characters, which
once overflowed the chart's font rasteriser (mutant 817, with the launcher's
reports); VELLASTRON_FUZZ_SEED and VELLASTRON_FUZZ_MUTANTS run another seed
and count by hand. A failing copy is kept in the test's temporary directory
and named in the failure with the damage done to it.
"""

import contextlib
import io
import json
import os
import random
import re
import traceback
import warnings

import pytest

from conftest import DATA, RESULTS_PREFIX, ROOT_CLOCK, TIME_TEXT, MpiLauncher

from vellastron_report import cli

# (seed, mutants)
SEEDS = [(20261212, 300), (424242, 820)]
if "VELLASTRON_FUZZ_SEED" in os.environ:
    SEEDS = [(int(os.environ["VELLASTRON_FUZZ_SEED"]),
              int(os.environ.get("VELLASTRON_FUZZ_MUTANTS", "300")))]
RESULTS_NAME = "%snode-00 @ %s.txt" % (RESULTS_PREFIX, TIME_TEXT)

# Figures at the edges: a zero time (an infinite rate, and an improvement
# that is not a number), a negative time, scientific notation.
EDGE_JOB = {"clocks": {0: [0, 1.234e-05, 0, 0.5, 4, 4], 1: [0, 4e-05, 10, 9.5, 7, 7],
                       2: [0, 0.5, 0, 0.5, 0, 0.5]},
            "names": {0: "node-00", 1: "edge node", 2: "node-\u00e9"}}
ONE_PROCESS = {"clocks": {0: ROOT_CLOCK}, "names": {0: "node-00"}}


@pytest.fixture(scope="module")
def originals(tmp_path_factory):
    """(name, content) of the reports to damage: the benchmark's files in
    data/, and when the build's launcher is at hand, those of two more jobs."""
    reports = [("four-processes.txt", (DATA / "four-processes.txt").read_bytes()),
               ("four-processes.console.log",
                (DATA / "four-processes.console.log").read_bytes())]
    try:
        launcher = MpiLauncher()
    except pytest.skip.Exception:
        return reports
    for label, processes, job in (("edge", 3, EDGE_JOB), ("one", 1, ONE_PROCESS)):
        directory = tmp_path_factory.mktemp(label)
        ran = launcher.run(directory, processes, **job)
        reports.append(("%s.txt" % label, ran.results_files[0].read_bytes()))
        reports.append(("%s.console.log" % label, ran.console.encode()))
    return reports


# --- the damage ----------------------------------------------------------------

NUMBER = re.compile(rb"-?\d+(?:\.\d+)?(?:e[-+]\d+)?")
NUMBER_REPLACEMENTS = [b"nan", b"inf", b"-inf", b"-1", b"0", b"1e308", b"9" * 5000, b"1.#INF",
                       b"1" * 5000 + b".5"]
# Control characters, bytes that are no UTF-8, and characters beyond ASCII,
# among them line and paragraph separators and a byte order mark; and a
# text that a chart library would read as a formula.
CHARACTERS = ([bytes([code]) for code in range(0, 32)] + [b"\x7f", b"\xff", b"\xc3", b"\x80"]
              + [character.encode() for character in
                 "\u00e9\u0085\u2028\u2029\ufeff\U0001F600$\\%{}_^'\"@:# "]
              + [bytes([code]) for code in range(33, 127)] + [b"$\\foo{$"])


def delete_line(lines, rng):
    del lines[rng.randrange(len(lines))]


def duplicate_line(lines, rng):
    index = rng.randrange(len(lines))
    lines.insert(index, lines[index])


def swap_lines(lines, rng):
    first, second = rng.randrange(len(lines)), rng.randrange(len(lines))
    lines[first], lines[second] = lines[second], lines[first]


def flip_character(lines, rng):
    index = rng.randrange(len(lines))
    line = lines[index]
    where = rng.randrange(len(line) + 1)
    lines[index] = line[:where] + rng.choice(CHARACTERS) + line[where + 1:]


def replace_number(lines, rng):
    found = [(index, match) for index, line in enumerate(lines) for match in NUMBER.finditer(line)]
    if found:
        index, match = rng.choice(found)
        line = lines[index]
        lines[index] = line[:match.start()] + rng.choice(NUMBER_REPLACEMENTS) + line[match.end():]


LINE_DAMAGE = [delete_line, duplicate_line, swap_lines, flip_character, flip_character,
               replace_number, replace_number, replace_number]


def truncate(data, rng):
    return data[:rng.randrange(len(data) + 1)]


def crlf(data, rng):
    return data.replace(b"\n", b"\r\n")


def bom(data, rng):
    return rng.choice([b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff"]) + data


FILE_DAMAGE = [truncate, crlf, bom]


def mutant(content, rng):
    """A damaged copy of content, and what was done to it."""
    lines = content.split(b"\n")
    done = []
    for _ in range(rng.randint(1, 3)):
        damage = rng.choice(LINE_DAMAGE)
        if lines:
            damage(lines, rng)
            done.append(damage.__name__)
    data = b"\n".join(lines)
    if rng.random() < 0.3:
        damage = rng.choice(FILE_DAMAGE)
        data = damage(data, rng)
        done.append(damage.__name__)
    return data, done


def mutant_name(original, rng):
    """The copy's name: its own, the benchmark's, or one with bytes that are
    no UTF-8 and a control character; and that name as the outputs show it."""
    return rng.choice([
        (original, original),
        (RESULTS_NAME, RESULTS_NAME),
        (RESULTS_NAME.replace("node-00", "n\udce9ud"),
         RESULTS_NAME.replace("node-00", "n\\xe9ud")),
        ("bad\udcff\x1bname.txt", "bad\\xff\\x1bname.txt"),
    ])


# --- running the commands --------------------------------------------------------

def run(argv):
    """cli.main in this process: (status, stdout, stderr). Standard output is
    strict UTF-8; standard error escapes what it cannot write, as Python's
    does, and gets a line per warning, as the command's would. An exception
    other than SystemExit is a traceback: it propagates."""
    out, err = io.BytesIO(), io.BytesIO()
    stdout = io.TextIOWrapper(out, encoding="utf-8", errors="strict", newline="\n")
    stderr = io.TextIOWrapper(err, encoding="utf-8", errors="backslashreplace", newline="\n")
    with contextlib.redirect_stdout(stdout), contextlib.redirect_stderr(stderr), \
            warnings.catch_warnings(record=True) as warned:
        warnings.simplefilter("always")
        try:
            status = cli.main([os.fsdecode(argument) if isinstance(argument, bytes)
                               else str(argument) for argument in argv])
        except SystemExit as finished:
            status = finished.code
        for warning in warned:
            stderr.write("warning: %s: %s\n" % (warning.category.__name__, warning.message))
        stdout.flush()
        stderr.flush()
    return status, out.getvalue().decode("utf-8"), err.getvalue().decode("utf-8")


def commands(damaged, original, chart):
    """Every command of the tool on the damaged copy: (argv, the statuses it
    may end with when the copy reads)."""
    return {
        "show": (["show", damaged], {0}),
        "show --json": (["show", "--json", damaged], {0}),
        "show --csv": (["show", "--csv", damaged], {0}),
        "slow": (["slow", damaged], {0, 3}),
        "slow --workers": (["slow", "--workers", damaged], {0, 3}),
        "slow --json": (["slow", "--json", damaged], {0, 3}),
        "compare": (["compare", original, damaged], {0}),
        "compare (reversed)": (["compare", damaged, original], {0}),
        "compare --threshold": (["compare", "--threshold", "10", original, damaged], {0, 3}),
        "history": (["history", damaged], {0}),
        "history --json": (["history", "--json", damaged], {0}),
        "metrics": (["metrics", damaged], {0}),
        "metrics --history": (["metrics", "--history", damaged], {0}),
        # A Slurm without nodes (the fake scontrol of the test): nothing to
        # drain, nothing to check again.
        "drain": (["drain", damaged], {0}),
        "recheck": (["recheck", damaged, "--", "false"], {0}),
        # With a file that has phases, so there is always a chart to draw.
        "plot": (["plot", damaged, original, "-o", chart], {0}),
        "html": (["html", damaged, "-o", os.path.join(os.path.dirname(chart), "page.html")],
                 {0}),
    }


# Drawing takes a fifth of a second where the rest takes milliseconds. A
# copy that cannot be read never reaches the drawing, and plot reads its
# files as every command does: one in PLOT_UNREADABLE of them is plotted.
PLOT_UNREADABLE = 10


def test_the_fuzz_covers_every_command(tmp_path):
    listed = {argv[0] for argv, _ in commands("a", "b", "c").values()}
    parser = cli._arguments()
    actions = [action for action in parser._actions if action.dest == "command"]
    assert listed == set(actions[0].choices)


def check(argv, readable, good_statuses, shown):
    status, stdout, stderr = run(argv)
    errors = [line for line in stderr.splitlines()
              if line and "no cluster phases (1 process)" not in line]
    problems = []
    needs_date = argv[0] in ("history", "drain", "recheck", "html") or "--history" in argv
    if readable and needs_date and status == 2 and len(errors) == 1 and \
            "no start time" in errors[0]:
        pass  # a report whose name and closing line give no date: no history
    elif readable:
        if status not in good_statuses or errors:
            problems.append("status %r with %r" % (status, stderr))
    elif status != 2 or len(errors) != 1:
        problems.append("status %r, expected 2 and one line on standard error: %r"
                        % (status, stderr))
    if readable and argv[:2] == ["show", "--json"]:
        (record,) = json.loads(stdout)
        if record["file"] != shown:
            problems.append("JSON file %r, expected %r" % (record["file"], shown))
    return problems


@pytest.mark.parametrize("seed, mutants", SEEDS, ids=["seed %d" % seed for seed, _ in SEEDS])
def test_damaged_reports_never_give_a_traceback(originals, tmp_path, monkeypatch, seed, mutants):
    # drain and recheck ask Slurm for its nodes: here a scontrol that knows none.
    fake = tmp_path / "bin"
    fake.mkdir()
    (fake / "scontrol").write_text("#!/bin/sh\nexit 0\n")
    (fake / "scontrol").chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (fake, os.environ.get("PATH", "")))
    rng = random.Random(seed)
    failures = []
    statuses = {}
    for number in range(mutants):
        name, content = originals[number % len(originals)]
        data, done = mutant(content, rng)
        directory = tmp_path / ("%04d" % number)
        directory.mkdir()
        original = directory / "original.txt"
        original.write_bytes(originals[0][1])
        damaged_name, shown_name = mutant_name(name, rng)
        damaged = os.path.join(str(directory), damaged_name)
        with open(damaged, "wb") as stream:
            stream.write(data)
        chart = directory / rng.choice(["chart.svg", "chart.png"])

        where = "mutant %d (seed %d) of %s, %s: %s" % (number, seed, name, "+".join(done),
                                                       ascii(damaged))
        try:
            readable = run(["show", damaged])[0] == 0
            statuses[readable] = statuses.get(readable, 0) + 1
            for label, (argv, good) in commands(damaged, str(original), str(chart)).items():
                if label == "plot" and not readable and number % PLOT_UNREADABLE:
                    continue
                for problem in check(argv, readable, good, os.path.join(str(directory),
                                                                        shown_name)):
                    failures.append("%s: %s: %s" % (where, label, problem))
        except Exception:
            failures.append("%s: traceback:\n%s" % (where, traceback.format_exc()))
            continue
        for path in (damaged, chart, directory / "page.html"):
            if os.path.exists(path):
                os.remove(path)
    assert not failures, "%d failures, the first:\n%s" % (len(failures),
                                                          "\n".join(failures[:5]))
    # The damage is neither all fatal nor all harmless.
    assert statuses.get(True) and statuses.get(False), statuses
