"""What the Python tests share about the benchmark: how a job is launched,
how its results file is named, whether a process still runs, and what its
report must say.

The expected report is the one the reports in tests/integration/expected
give, which the fixed-clock tests compare byte for byte. Turned into
patterns, every measured figure (the text after ": " that starts with a
digit or a sign) becomes a placeholder for any figure, which the check then
demands be positive and finite and the same on both channels; every
"Thread:N @host " becomes the rank and host of the job's placement; and
the closing line's path becomes the launch directory and the results file
named after the root's host. Everything else stays exact text.

ctest puts this folder and the report tool's folder (tools/report) on
PYTHONPATH; to run a test by hand, do the same:

    PYTHONPATH=tests/support:tools/report python3 -m pytest ...
"""

import difflib
import math
import os
import pathlib
import re

EXPECTED_DIR = pathlib.Path(__file__).resolve().parent.parent / "integration" / "expected"

RESULTS_PREFIX = "results_memory_windows_clusters_mac_mx @ "


def results_file_name_pattern(root_host, numbered=False):
    """The name of a results file written on root_host at any time.
    numbered: the name may carry the " (n)" given when the plain one was
    taken, as when several runs on one host end within the same second."""
    return (re.escape(RESULTS_PREFIX + root_host + " @ ")
            + r"local date \d{4}\.\d{2}\.\d{2} time \d{2}\.\d{2}\.\d{2}"
            + (r"(?: \([2-9]\d*\)| \(1\d+\))?" if numbered else "") + r"\.txt")


def thp_file_mode(setting):
    """The selected word of this machine's transparent huge page setting
    (enabled or defrag), as a context record holds it; None without one."""
    path = pathlib.Path("/sys/kernel/mm/transparent_hugepage") / setting
    if not path.exists():
        return None
    return re.search(r"\[([^\]]*)\]", path.read_text()).group(1)


def alive(pid):
    """Whether the process runs (exists, and is no zombie)."""
    try:
        with open("/proc/%d/stat" % pid) as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


# --- launching a job --------------------------------------------------------------
def refuse_job_where_none_is_claimed():
    """Fails the test that is about to start a job when ctest runs its file
    beside other tests: the file says "# ctest: no jobs", and ctest sets
    VELLASTRON_NO_JOBS. So the mark cannot stay on a file that starts jobs."""
    if os.environ.get("VELLASTRON_NO_JOBS"):
        import pytest
        pytest.fail("this test file has the line '# ctest: no jobs', so ctest runs it "
                    "beside other tests, yet it starts a job: remove that line")


def launcher_command(mpiexec, flavour, processes, settings, program):
    """The command that runs `program` (a list of words) as a job of
    `processes` processes, each with the environment `settings` added.

    Open MPI refuses root without --allow-run-as-root and more processes
    than cores without --oversubscribe; both are harmless otherwise, so it
    always gets both (tests/integration/mpi_job.cpp follows the same rule).
    MPICH's launcher needs neither."""
    if flavour == "openmpi":
        command = [mpiexec, "--allow-run-as-root", "--oversubscribe", "-np", str(processes)]
        for name, value in settings.items():
            command += ["-x", "%s=%s" % (name, value)]
    elif flavour == "mpich":
        command = [mpiexec, "-np", str(processes)]
        for name, value in settings.items():
            command += ["-genv", name, str(value)]
    else:
        raise ValueError("unknown MPI flavour %r" % flavour)
    return command + list(program)


# --- the expected report -----------------------------------------------------------
def expected_text(name):
    """A file of tests/integration/expected, as it is."""
    with open(EXPECTED_DIR / name, encoding="utf-8", newline="") as text:
        return text.read()


FIGURE = r"(-?(?:\d+(?:\.\d*)?|\.\d+)(?:e[-+]\d+)?|-?inf|-?nan)"

# Placeholders in a line's template.
_FIGURE, _SIZE, _RANK, _HOST, _PATH = "figure", "size", "rank", "host", "path"

_MEASURED = re.compile(r"(?<=: )[-+0-9][-+0-9e.]*")
_SIZE_LINE = re.compile(r"(Thread\(s\): )\d+")
_WORKER = re.compile(r"Thread:(\d+) @[^ ]+ ")
_SAVED = re.compile(r"(Results have been saved in a file and you can find it at: )@DIR@/"
                    + re.escape(RESULTS_PREFIX) + r".* @ local date .*\.txt")


def _template(line):
    """(template, golden rank or None): a golden line as a tuple of text and
    placeholders."""
    match = _SIZE_LINE.fullmatch(line)
    if match:
        return (match.group(1), (_SIZE,)), None
    match = _SAVED.fullmatch(line)
    if match:
        return (match.group(1), (_PATH,)), None
    parts, rank = [], None
    match = _WORKER.match(line)
    if match:
        parts += ["Thread:", (_RANK,), " @", (_HOST,), " "]
        rank = int(match.group(1))
        line = line[match.end():]
    pieces = _MEASURED.split(line)
    for index, piece in enumerate(pieces):
        if index:
            parts.append((_FIGURE,))
        parts.append(piece)
    return tuple(part for part in parts if part != ""), rank


def _lines_of(name):
    text = expected_text(name)
    if not text.endswith("\n"):
        raise ValueError("%s does not end with a newline" % name)
    return text[:-1].split("\n")


def _paired(stem):
    """The golden console and file lines of a report side by side: (console
    line or None, file line or None), in the order the root writes them."""
    console, file = _lines_of(stem + ".console.txt"), _lines_of(stem + ".file.txt")
    pairs = []
    matcher = difflib.SequenceMatcher(None, console, file, autojunk=False)
    for operation, c_begin, c_end, f_begin, f_end in matcher.get_opcodes():
        if operation in ("equal", "replace"):
            if c_end - c_begin != f_end - f_begin:
                raise ValueError("%s: console lines %d-%d and file lines %d-%d do not pair up"
                                 % (stem, c_begin + 1, c_end, f_begin + 1, f_end))
            pairs += zip(console[c_begin:c_end], file[f_begin:f_end])
        elif operation == "delete":
            pairs += [(line, None) for line in console[c_begin:c_end]]
        else:
            pairs += [(None, line) for line in file[f_begin:f_end]]
    return pairs


def _report_templates(stem, workers):
    """The templates of the golden report `stem`, its workers' lines
    repeated for `workers` workers: [(console template, file template,
    rank)]. Every worker's lines in a phase must be alike in the golden
    report, so that any one of them stands for all."""
    rows = []
    for console, file in _paired(stem):
        console_template, console_rank = _template(console) if console is not None else (None, None)
        file_template, file_rank = _template(file) if file is not None else (None, None)
        rows.append((console_template, file_template, console_rank or file_rank))
    result, index = [], 0
    while index < len(rows):
        if rows[index][2] is None:
            result.append(rows[index])
            index += 1
            continue
        # The phase's worker lines: up to its first blank line.
        end = index
        while end < len(rows) and rows[end][0] != ():
            end += 1
        groups = {}
        rank = None
        for row in rows[index:end]:
            rank = row[2] or rank
            groups.setdefault(rank, []).append(row[:2])
        shapes = list(groups.values())
        if any(shape != shapes[0] for shape in shapes):
            raise ValueError("%s: the workers' lines of a phase differ" % stem)
        for worker in range(1, workers + 1):
            result += [(c, f, worker) for c, f in shapes[0]]
        index = end
    return result


class Line:
    """One report line: its pattern on the console and in the results file
    (None where that channel does not carry it)."""

    def __init__(self, console, file, describe_console, describe_file):
        self.console = console
        self.file = file
        self._described = {"console": describe_console, "file": describe_file}

    def describe(self, channel):
        return self._described[channel]


def _compile(template, rank, placement, launch_directory, separator, numbered):
    if template is None:
        return None
    pattern = []
    for part in template:
        if isinstance(part, str):
            pattern.append(re.escape(part))
        elif part == (_FIGURE,):
            pattern.append(FIGURE)
        elif part == (_SIZE,):
            pattern.append(str(len(placement)))
        elif part == (_RANK,):
            pattern.append(str(rank))
        elif part == (_HOST,):
            pattern.append(re.escape(placement[rank]))
        else:
            pattern.append(re.escape(launch_directory + separator)
                           + "(?P<results_file>"
                           + results_file_name_pattern(placement[0], numbered) + ")")
    return re.compile("".join(pattern))


def _describe(template, rank, placement):
    if template is None:
        return None
    names = {_FIGURE: "{figure}", _SIZE: str(len(placement)), _RANK: str(rank),
             _HOST: placement[rank] if rank is not None else "", _PATH: "{results file}"}
    return repr("".join(part if isinstance(part, str) else names[part[0]]
                        for part in template))


def expected_report(placement, launch_directory, numbered=False, separator="/"):
    """The whole report of a job whose rank r runs on host placement[r],
    launched in launch_directory; numbered as for results_file_name_pattern;
    separator: the one between the folder and the file's name in the
    closing line."""
    workers = len(placement) - 1
    # A job of one process has no workers and reports no cluster phase.
    stem = "one_process" if workers == 0 else "four_processes"
    lines = []
    for console, file, rank in _report_templates(stem, workers):
        lines.append(Line(
            _compile(console, rank, placement, launch_directory, separator, numbered),
            _compile(file, rank, placement, launch_directory, separator, numbered),
            _describe(console, rank, placement), _describe(file, rank, placement)))
    return lines


def _figure_problem(where, figures):
    for text in figures:
        value = float(text)
        if not math.isfinite(value) or value <= 0:
            return "%s: figure %s is not positive and finite" % (where, text)
    return None


def _figures(match):
    return [value for key, value in enumerate(match.groups(), 1)
            if key not in match.re.groupindex.values()]


def check_report(console, file, expected, whole=True):
    """Matches console and results file lines against the expected report.

    whole=True: both channels must hold exactly the whole report.
    whole=False: the report was cut short; the console is matched as far as
    it carries report lines (whatever follows is the launcher's), and the
    results file must hold exactly the file's part of those lines.

    Returns (problems, captures, console_lines_matched).
    """
    problems = []
    captures = {}
    c = f = 0
    for line in expected:
        console_figures = file_figures = None
        if line.console is not None:
            match = line.console.fullmatch(console[c]) if c < len(console) else None
            if match is None:
                if whole:
                    problems.append("console line %d: expected %s, found %s" % (
                        c + 1, line.describe("console"),
                        repr(console[c]) if c < len(console) else "the end of the output"))
                break
            captures.update({k: v for k, v in match.groupdict().items() if v is not None})
            console_figures = _figures(match)
            problem = _figure_problem("console line %d" % (c + 1), console_figures)
            if problem:
                problems.append(problem)
            c += 1
        if line.file is not None:
            match = line.file.fullmatch(file[f]) if f < len(file) else None
            if match is None:
                problems.append("results file line %d: expected %s, found %s" % (
                    f + 1, line.describe("file"),
                    repr(file[f]) if f < len(file) else "the end of the file"))
                break
            file_figures = _figures(match)
            problem = _figure_problem("results file line %d" % (f + 1), file_figures)
            if problem:
                problems.append(problem)
            if console_figures is not None and console_figures != file_figures:
                problems.append("console line %d and results file line %d show different "
                                "figures: %s / %s" % (c, f + 1, console_figures, file_figures))
            f += 1
    if not problems:
        if whole and c < len(console):
            problems.append("console line %d follows the end of the report: %r"
                            % (c + 1, console[c]))
        if f < len(file):
            problems.append("results file line %d follows the report's last line: %r"
                            % (f + 1, file[f]))
    return problems, captures, c
