#!/usr/bin/python3
"""The Windows benchmark, run under Wine case by case.

    wine_cases.py --list     the cases, one a line (ctest registers each)
    wine_cases.py CASE       runs one case; exit status 0 when it passes

ctest sets the environment: VELLASTRON_WINE (Wine's loader),
VELLASTRON_WINDOWS_BINARY (the .exe), VELLASTRON_EXPECTED_DIR (the reports
the Linux tests expect), VELLASTRON_REPORT_TOOL, VELLASTRON_OBJDUMP, and
WINEPREFIX, WINEPATH and WINEDEBUG for Wine.

The results file's name carries the local time, which nothing here fixes on
Windows: each case reads the name of the file actually created, checks that
its time stamp is the time of the run, and expects that name in the report.
"""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass, field

RUN_TIMEOUT = 240
RESULTS_PREFIX = "results_memory_windows_clusters_mac_mx @ "
LINUX_TIME_TEXT = "local date 2024.11.05 time 09.41.07.txt"
TIME_TEXT = re.compile(
    r"local date (\d{4})\.(\d\d)\.(\d\d) time (\d\d)\.(\d\d)\.(\d\d)( \(\d+\))?\.txt$")
ROOT_CLOCK = "0,0.25,0,0.5,0,1"

THREAD_REFUSAL = "MPI do not Support Multiple thread\n"
PROCESS_COUNT_REFUSAL = (
    "\nKoravel ::  Vellastron Benchmark MultiProcessor Memory for Windows Clusters on Zoz Az "
    "system 2023.03.06.\n"
    "Copyright (c) 2023 the Vellastron project contributors. Free to use, no warranty.\n"
    "Support: open an issue in the Vellastron project's tracker.\n"
    "\n"
    "The number of threads has reached the limits, the program terminates.\n"
    "\n")


class CaseFailed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise CaseFailed(message)


def crlf(text):
    return text.replace("\n", "\r\n").encode()


def scripted(root_name, root_clock, workers=()):
    """The test MPI's settings for a root and simulated workers (name, clock)."""
    settings = {"VELLASTRON_TEST_NAME_0": root_name, "VELLASTRON_TEST_WTIME_0": root_clock}
    if workers:
        settings["VELLASTRON_TEST_SIMULATED_SIZE"] = str(len(workers) + 1)
    for rank, (name, clock) in enumerate(workers, start=1):
        settings[f"VELLASTRON_TEST_NAME_{rank}"] = name
        settings[f"VELLASTRON_TEST_WTIME_{rank}"] = clock
    return settings


@dataclass
class Run:
    status: int = -1
    console: bytes = b""
    errors: bytes = b""
    started: float = 0.0
    ended: float = 0.0


def run_benchmark(directory, settings, arguments=(), stdin=subprocess.DEVNULL,
                  environment_changes=None, feed_after_prompt=None):
    """Runs the .exe in directory under Wine, standard input from /dev/null
    unless told otherwise, with a timeout; the channels go to files."""
    environment = dict(os.environ)
    environment.update(settings)
    environment["TZ"] = "UTC"
    for name, value in (environment_changes or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    command = [os.environ["VELLASTRON_WINE"], os.environ["VELLASTRON_WINDOWS_BINARY"],
               *arguments]
    result = Run(started=time.time())
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(command, cwd=directory, env=environment, stdout=out,
                                   stderr=err, stdin=stdin, start_new_session=True)
        try:
            if feed_after_prompt is not None:
                feed_after_prompt(process, out)
            result.status = process.wait(timeout=RUN_TIMEOUT)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.wait()
            raise CaseFailed(f"no end within {RUN_TIMEOUT} s")
        result.ended = time.time()
        out.seek(0)
        err.seek(0)
        result.console = out.read()
        result.errors = err.read()
    return result


def windows_path(directory):
    return "Z:" + directory.replace("/", "\\")


def time_stamp_is_of_the_run(name, run):
    """The name's local time is the run's, read in UTC or in this host's zone."""
    match = TIME_TEXT.search(name)
    check(match is not None, f"no time stamp in {name!r}")
    stamp = tuple(int(part) for part in match.groups()[:6])
    allowed = set()
    for second in range(int(run.started) - 2, int(run.ended) + 3):
        for convert in (time.gmtime, time.localtime):
            allowed.add(tuple(convert(second)[:6]))
    check(stamp in allowed, f"time stamp of {name!r} is not the time of the run")


def new_files(directory, before):
    return sorted(set(os.listdir(directory)) - set(before))


def expected_report(name, directory=None, file_name=None, windows=True):
    """A report of tests/integration/expected as the run writes it: its path
    line names file_name in directory; on Windows with a backslash, and every
    line ends in CR LF."""
    with open(os.path.join(os.environ["VELLASTRON_EXPECTED_DIR"], name), encoding="utf-8") as f:
        text = f.read()
    if "@DIR@" in text:
        if windows:
            path = windows_path(directory) + "\\" + file_name
        else:
            path = directory + "/" + file_name
        linux_path = re.escape("@DIR@/" + RESULTS_PREFIX) + r"[^\n]* @ " + re.escape(LINUX_TIME_TEXT)
        text, count = re.subn(linux_path, lambda _: path, text)
        check(count == 1, f"{name} names no results file")
    return crlf(text) if windows else text.encode()


def unsaved(text):
    return text.replace(b"Results have been saved in a file and you can find it at: ",
                        b"Results could not be saved in a file at: ")


def show_difference(what, got, wanted):
    if got == wanted:
        return
    got_lines, wanted_lines = got.split(b"\n"), wanted.split(b"\n")
    for number, (a, b) in enumerate(zip(got_lines, wanted_lines), start=1):
        if a != b:
            raise CaseFailed(f"{what}, line {number}:\n  got    {a!r}\n  wanted {b!r}")
    raise CaseFailed(f"{what}: {len(got_lines)} lines, wanted {len(wanted_lines)}")


# --- the table of runs -------------------------------------------------------

@dataclass
class Case:
    settings: dict
    status: int = 0
    report: str = None        # expected report pair in tests/integration/expected
    console: str = None       # or the exact console text (LF here, CR LF compared)
    console_has: tuple = ()   # or lines the console must hold
    files: int = 1            # new files in the launch directory
    saved: bool = True        # whether the closing line announces a saved file
    name_taken: bool = False  # earlier results files hold every name the run may want
    arguments: tuple = ()
    host: str = field(init=False, default=None)

    def __post_init__(self):
        # The root's processor name as it stands in the file's name, where
        # what Windows forbids in a file name is "_".
        name = self.settings.get("VELLASTRON_TEST_NAME_0")
        self.host = None if name is None else re.sub(r'[\\/:*?"<>|]', "_", name)


RUNS = {
    # Each pair of clock readings is one measurement: 0.25 s, 0.5 s, 1.234e-05 s.
    # Arguments on the command line change nothing.
    "one_process_report": Case(scripted("NODE01", "0,0.25,0,0.5,0,0.00001234"),
                               report="one_process", arguments=("--threads", "8", "-v")),
    "two_processes_report": Case(
        scripted("NODE01", ROOT_CLOCK, [("worker-with-a-long-name", "0,0.5,0,0.25,0,2")]),
        report="two_processes"),
    "three_processes_report": Case(
        scripted("NODE01", ROOT_CLOCK, [("a-very-long-worker-name-07", "0,0.5,0,0.25,0,0.125"),
                                        ("w2", "0,0.125,0,1,0,2")]),
        report="three_processes"),
    "four_processes_report": Case(
        scripted("root-node", ROOT_CLOCK, [("node-long-name-0001", ROOT_CLOCK),
                                           ("n2", ROOT_CLOCK), ("mid-name", ROOT_CLOCK)]),
        report="four_processes"),
    "name_taken_gets_2": Case(scripted("NODE01", "0,0.25,0,0.5,0,0.00001234"),
                              report="one_process", name_taken=True),
    "process_count_4096_admitted": Case(
        {"VELLASTRON_TEST_NAME_0": "NODE01", "VELLASTRON_TEST_SIMULATED_SIZE": "4096"},
        console_has=("Thread(s): 4096\r\n", "Thread:4095 @simulated-node-4095 ")),
    "thread_level_refused": Case({"VELLASTRON_TEST_THREAD_LEVEL": "2"}, status=1,
                                 console=THREAD_REFUSAL, files=0),
    "thread_level_checked_first": Case(
        {"VELLASTRON_TEST_THREAD_LEVEL": "1", "VELLASTRON_TEST_WORLD_SIZE": "5000"}, status=1,
        console=THREAD_REFUSAL, files=0),
    "process_count_4097_refused": Case({"VELLASTRON_TEST_WORLD_SIZE": "4097"}, status=1,
                                       console=PROCESS_COUNT_REFUSAL, files=0),
    # Processor names a file name cannot hold on Windows: a path separator,
    # and characters that Windows forbids; each is "_" in the file's name.
    "file_name_separator": Case(scripted("rack/node-3", "0,0.25,0,0.5,0,0.00001234"),
                                report="one_process"),
    "file_name_forbidden": Case(scripted("node<3>|a:b\\c", "0,0.25,0,0.5,0,0.00001234"),
                                report="one_process"),
}


def take_every_name(directory, host):
    """Earlier results files under every name a run starting now may choose."""
    taken = {}
    now = int(time.time())
    for second in range(now - 2, now + 60):
        for convert in (time.gmtime, time.localtime):
            text = time.strftime("local date %Y.%m.%d time %H.%M.%S.txt", convert(second))
            name = RESULTS_PREFIX + host + " @ " + text
            taken[name] = f"an earlier run, {text}\n"
    for name, text in taken.items():
        with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
            f.write(text)
    return taken


def results_file_named_in(errors, host):
    """The name that the message on standard error gives for a file not created."""
    match = re.search(rb'cannot create the results file "([^"]*)": ', errors)
    check(match is not None, f"no message on standard error: {errors!r}")
    name = match.group(1).decode()
    check(name.startswith(RESULTS_PREFIX + host + " @ "), f"unexpected name {name!r}")
    return name


def check_run(case, directory, run, before):
    check(run.status == case.status,
          f"exit status {run.status}, wanted {case.status}; errors: {run.errors!r}")
    created = new_files(directory, before)
    check(len(created) == case.files, f"files created: {created}, wanted {case.files}")
    if case.console is not None:
        show_difference("console", run.console, crlf(case.console))
    for line in case.console_has:
        check(line.encode() in run.console, f"console lacks {line!r}")
    if case.status == 0:
        check(run.errors == b"", f"standard error: {run.errors!r}")
    if case.report is None:
        return created

    if case.saved:
        file_name = created[0]
    else:
        file_name = results_file_named_in(run.errors, case.host)
    check(file_name.startswith(RESULTS_PREFIX + case.host + " @ "), f"name {file_name!r}")
    time_stamp_is_of_the_run(file_name, run)
    console = expected_report(case.report + ".console.txt", directory, file_name)
    if not case.saved:
        console = unsaved(console)
    show_difference("console", run.console, console)
    if case.saved:
        with open(os.path.join(directory, file_name), "rb") as f:
            show_difference("results file", f.read(), expected_report(case.report + ".file.txt"))
    return created


def run_case(case, directory):
    taken = take_every_name(directory, case.host) if case.name_taken else {}
    before = os.listdir(directory)
    run = run_benchmark(directory, case.settings, case.arguments)
    created = check_run(case, directory, run, before)
    if case.name_taken:
        stem = created[0][:-len(" (2).txt")]
        check(created[0].endswith(" (2).txt") and stem + ".txt" in taken,
              f"{created[0]!r} is not a taken name with (2)")
        for name, text in taken.items():
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                check(f.read() == text, f"an earlier results file changed: {name!r}")


# --- cases beyond one run ----------------------------------------------------

def report_tool_reads_the_windows_file(directory):
    """vellastron-report show reads the Windows files (CR LF, a backslash path)
    as it reads the same report written on Linux."""
    case = RUNS["four_processes_report"]
    run = run_benchmark(directory, case.settings)
    check_run(case, directory, run, [])
    windows_file = os.path.join(directory, os.listdir(directory)[0])
    windows_console = os.path.join(directory, "console.log")
    with open(windows_console, "wb") as f:
        f.write(run.console)

    linux = tempfile.mkdtemp(prefix="vellastron-linux-")
    try:
        name = os.path.basename(windows_file)
        linux_file = os.path.join(linux, name)
        with open(linux_file, "wb") as f:
            f.write(expected_report("four_processes.file.txt", windows=False))
        linux_console = os.path.join(linux, "console.log")
        with open(linux_console, "wb") as f:
            f.write(expected_report("four_processes.console.txt", linux, name, windows=False))
        for windows_input, linux_input in ((windows_file, linux_file),
                                           (windows_console, linux_console)):
            records = []
            for path in (windows_input, linux_input):
                shown = subprocess.run(
                    ["/usr/bin/python3", os.environ["VELLASTRON_REPORT_TOOL"], "show", "--json",
                     path], capture_output=True, stdin=subprocess.DEVNULL, timeout=120)
                check(shown.returncode == 0, f"show {path}: {shown.stderr!r}")
                record = json.loads(shown.stdout)[0]
                record.pop("file")
                records.append(record)
            check(records[0]["host"] == "root-node" and records[0]["processes"] == 4,
                  f"read from {windows_input}: {records[0]}")
            check(records[0] == records[1],
                  f"read differently:\n  Windows {records[0]}\n  Linux   {records[1]}")
    finally:
        shutil.rmtree(linux)


def enter_on_a_pipe_ends_the_wait(directory):
    """With standard input a pipe that stays open, the run waits after its
    prompt and ends when a line arrives."""
    case = RUNS["one_process_report"]
    prompt = crlf("Press Enter to Exit.\n")

    def answer_the_prompt(process, out):
        # pread leaves the file's offset, which the .exe shares, alone.
        while not os.pread(out.fileno(), 1 << 20, 0).endswith(prompt):
            check(process.poll() is None, "ended before its prompt")
            time.sleep(0.2)
        time.sleep(1)
        check(process.poll() is None, "did not wait for Enter")
        process.stdin.write(b"\n")
        process.stdin.flush()

    before = os.listdir(directory)
    run = run_benchmark(directory, case.settings, stdin=subprocess.PIPE,
                        feed_after_prompt=answer_the_prompt)
    check_run(case, directory, run, before)


def missing_mpi_dll_is_exit_53(directory):
    """Without the MPI's DLL the .exe does not start: exit status 53, and
    WINEDEBUG=err+module names the DLL, as the README tells."""
    run = run_benchmark(directory, {}, environment_changes={"WINEPATH": None,
                                                            "WINEDEBUG": "err+module"})
    check(run.status == 53, f"exit status {run.status}, wanted 53")
    check(b"msmpi.dll" in run.errors and b"not found" in run.errors,
          f"standard error does not name the DLL: {run.errors!r}")
    check(run.console == b"" and os.listdir(directory) == [], "the benchmark ran")


def exe_needs_no_compiler_runtime(directory):
    """The .exe imports the system's DLLs and MPI's only: no libstdc++,
    libgcc or winpthread DLL has to travel with it."""
    dump = subprocess.run([os.environ["VELLASTRON_OBJDUMP"], "-p",
                           os.environ["VELLASTRON_WINDOWS_BINARY"]],
                          capture_output=True, text=True, timeout=60, check=True).stdout
    imported = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
    check("msmpi.dll" in imported, f"imports: {sorted(imported)}")
    allowed = {"kernel32.dll", "msvcrt.dll", "msmpi.dll", "user32.dll", "advapi32.dll"}
    check(imported <= allowed, f"unexpected DLLs: {sorted(imported - allowed)}")


NUMBER = r"([0-9]+(?:\.[0-9]+)?(?:e[-+][0-9]+)?)"


def figure_patterns(report):
    """The report's lines as patterns: each measured figure a placeholder."""
    patterns = []
    for line in report.decode().split("\r\n"):
        parts = [line]
        if "spent: " in line or "was: " in line:
            parts = re.split(r"(?<=: )[-+0-9][-+0-9e.]*", line)
        patterns.append(NUMBER.join(re.escape(part) for part in parts))
    return patterns


def real_clock_and_computer_name(directory):
    """Unscripted: the figures come from the performance counter, the file's
    name from the computer name; the file holds the console's baseline lines."""
    run = run_benchmark(directory, {})
    check(run.status == 0 and run.errors == b"", f"status {run.status}: {run.errors!r}")
    created = new_files(directory, [])
    check(len(created) == 1, f"files created: {created}")
    host = created[0][len(RESULTS_PREFIX):].split(" @ ")[0]
    local_host = socket.gethostname().split(".")[0].upper()
    check(host != "" and local_host.startswith(host.upper()),
          f"processor name {host!r} is not this computer's ({local_host})")
    time_stamp_is_of_the_run(created[0], run)
    console_lines = run.console.decode().split("\r\n")
    patterns = figure_patterns(expected_report("one_process.console.txt", directory, created[0]))
    check(len(console_lines) == len(patterns), f"console: {run.console!r}")
    for line, pattern in zip(console_lines, patterns):
        match = re.fullmatch(pattern, line)
        check(match is not None, f"console line {line!r} is not {pattern!r}")
        check(all(float(figure) > 0 for figure in match.groups()), f"figure not positive: {line!r}")
    with open(os.path.join(directory, created[0]), "rb") as f:
        file_text = f.read()
    baseline = "\r\n".join(console_lines[11:26]).encode() + b"\r\n"
    check(file_text.endswith(baseline), f"file's baseline differs from the console's: {file_text!r}")


CHECKS = {
    "real_clock_and_computer_name": real_clock_and_computer_name,
    "report_tool_reads_the_windows_file": report_tool_reads_the_windows_file,
    "enter_on_a_pipe_ends_the_wait": enter_on_a_pipe_ends_the_wait,
    "missing_mpi_dll_is_exit_53": missing_mpi_dll_is_exit_53,
    "exe_needs_no_compiler_runtime": exe_needs_no_compiler_runtime,
}


def main(arguments):
    if arguments == ["--list"]:
        print("\n".join([*RUNS, *CHECKS]))
        return 0
    if len(arguments) != 1 or arguments[0] not in {**RUNS, **CHECKS}:
        print(__doc__, file=sys.stderr)
        return 2
    name = arguments[0]
    directory = tempfile.mkdtemp(prefix="vellastron-wine-")
    try:
        if name in RUNS:
            run_case(RUNS[name], directory)
        else:
            CHECKS[name](directory)
    except CaseFailed as failure:
        print(f"FAILED {name}: {failure}", file=sys.stderr)
        return 1
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    print(f"passed {name}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
