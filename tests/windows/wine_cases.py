#!/usr/bin/python3
"""The Windows benchmark, run under Wine case by case.

    wine_cases.py --list     the cases, one a line (ctest registers each)
    wine_cases.py CASE       runs one case; exit status 0 when it passes

ctest sets the environment: VELLASTRON_WINE (Wine's loader),
VELLASTRON_WINDOWS_BINARY (the .exe), VELLASTRON_WINDOWS_ANSI_BINARY (the same
program without its manifest: it runs in the ANSI code page, as on Windows
versions that ignore the manifest's UTF-8 code page), VELLASTRON_REPORT_TOOL,
VELLASTRON_OBJDUMP, VELLASTRON_VERSION (X.Y.Z), VELLASTRON_PACKAGE_VERSION (the
packages' version: a snapshot's has its label), VELLASTRON_PACKAGES (the folder of
this tree's .zip and .msi), VELLASTRON_RELEASE_PACKAGES (the release's, made
in a tree of its own, or empty), VELLASTRON_WIXL_PACKAGE and VELLASTRON_CMAKE
(to pack other builds), VELLASTRON_INTERFACE_PROBE (the program that prints
the values of the build's mpi.h), VELLASTRON_MPI_RULES (the program that holds
the test MPI to MPI's rules), VELLASTRON_TEST_MPI_BIN (the test MPI's Bin
folder, as Windows names it: its mpiexec.exe starts the jobs of real
processes), WINEPREFIX, WINEPATH and WINEDEBUG for Wine, and
PYTHONPATH for the tests' support module (tests/support), whose expected
reports, those of the Linux tests, the runs here are held to.

Jobs of real processes are watched through the test MPI's trace of calls
(VELLASTRON_TEST_TRACE), which tells each rank's Linux process from the file
it holds open; a case that stops or kills a worker does it with signals.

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
import struct
import subprocess
import sys
import tempfile
import time
import zipfile
from dataclasses import dataclass, field

from vellastron_testing import (RESULTS_PREFIX, alive, check_report, expected_report,
                                expected_text)

RUN_TIMEOUT = 240
LINUX_TIME_TEXT = "local date 2024.11.05 time 09.41.07.txt"
TIME_TEXT = re.compile(
    r"local date (\d{4})\.(\d\d)\.(\d\d) time (\d\d)\.(\d\d)\.(\d\d)( \(\d+\))?\.txt$")
ROOT_CLOCK = "0,0.25,0,0.5,0,1"

THREAD_REFUSAL = expected_text("thread_level_refusal.console.txt")
PROCESS_COUNT_REFUSAL = expected_text("process_count_refusal.console.txt")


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
                  environment_changes=None, while_running=None, program=None):
    """Runs the .exe (or program: a command under Wine) in directory under
    Wine, standard input from /dev/null unless told otherwise, with a timeout;
    the channels go to files. while_running(process, out), if given, is
    called once the run has started."""
    environment = dict(os.environ)
    environment.update(settings)
    environment["TZ"] = "UTC"
    for name, value in (environment_changes or {}).items():
        if value is None:
            environment.pop(name, None)
        else:
            environment[name] = value
    command = [os.environ["VELLASTRON_WINE"],
               *(program or [os.environ["VELLASTRON_WINDOWS_BINARY"]]), *arguments]
    result = Run(started=time.time())
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        process = subprocess.Popen(command, cwd=directory, env=environment, stdout=out,
                                   stderr=err, stdin=stdin, start_new_session=True)
        try:
            if while_running is not None:
                while_running(process, out)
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


def report_as_written(name, directory=None, file_name=None, windows=True):
    """A report of tests/integration/expected as the run writes it: its path
    line names file_name in directory; on Windows with a backslash, and every
    line ends in CR LF."""
    text = expected_text(name)
    if "@DIR@" in text:
        if windows:
            path = windows_path(directory) + "\\" + file_name
        else:
            path = directory + "/" + file_name
        linux_path = (re.escape("@DIR@/" + RESULTS_PREFIX) + r"[^\n]* @ "
                      + re.escape(LINUX_TIME_TEXT))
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
        self.host = None if name is None else re.sub(r'[\\/:*?"<>|\x01-\x1f]', "_", name)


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
    # characters that Windows forbids, control characters; each is "_" in
    # the file's name.
    "file_name_separator": Case(scripted("rack/node-3", "0,0.25,0,0.5,0,0.00001234"),
                                report="one_process"),
    "file_name_forbidden": Case(scripted("node<3>|a:b\\c", "0,0.25,0,0.5,0,0.00001234"),
                                report="one_process"),
    "file_name_control_characters": Case(
        scripted("node\t3\nrack\x1f", "0,0.25,0,0.5,0,0.00001234"), report="one_process"),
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
    console = report_as_written(case.report + ".console.txt", directory, file_name)
    if not case.saved:
        console = unsaved(console)
    show_difference("console", run.console, console)
    if case.saved:
        with open(os.path.join(directory, file_name), "rb") as f:
            show_difference("results file", f.read(),
                            report_as_written(case.report + ".file.txt"))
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
            f.write(report_as_written("four_processes.file.txt", windows=False))
        linux_console = os.path.join(linux, "console.log")
        with open(linux_console, "wb") as f:
            f.write(report_as_written("four_processes.console.txt", linux, name, windows=False))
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
                        while_running=answer_the_prompt)
    check_run(case, directory, run, before)


def missing_mpi_dll_is_exit_53(directory):
    """Without the MPI's DLL the .exe does not start: exit status 53, and
    WINEDEBUG=err+module names the DLL, as docs/windows.md tells. The .exe
    runs from a folder of its own: the build tree keeps the test MPI's DLL
    beside it."""
    alone = os.path.join(directory, "program")
    os.makedirs(alone)
    exe = shutil.copy(os.environ["VELLASTRON_WINDOWS_BINARY"], alone)
    work = os.path.join(directory, "work")
    os.makedirs(work)
    run = run_benchmark(work, {}, environment_changes={"WINEPATH": None,
                                                       "WINEDEBUG": "err+module"}, program=[exe])
    check(run.status == 53, f"exit status {run.status}, wanted 53")
    check(b"msmpi.dll" in run.errors and b"not found" in run.errors,
          f"standard error does not name the DLL: {run.errors!r}")
    check(run.console == b"" and os.listdir(work) == [], "the benchmark ran")


def imports(path):
    """The DLLs a PE file imports, each with the names it imports from it, as
    objdump -p lists them (binutils' or llvm's: after each "DLL Name:" line
    and its heading, one name a line, last on it, up to a blank line)."""
    dump = subprocess.run([os.environ["VELLASTRON_OBJDUMP"], "-p", path], capture_output=True,
                          text=True, timeout=60, check=True).stdout
    imported = {}
    for block in re.split(r"^\s*DLL Name: ", dump, flags=re.MULTILINE)[1:]:
        lines = block.split("\n")
        names = []
        for line in lines[2:]:
            if not line.strip():
                break
            names.append(line.split()[-1])
        imported[lines[0].strip().lower()] = names
    return imported


# A function of the MPI standard's C interface as a DLL exports it
# undecorated: MPI_, a capital, then lower case words joined by "_".
STANDARD_MPI_NAME = re.compile(r"MPI_[A-Z][a-z0-9]*(_[a-z0-9]+)*")


def exe_imports_windows_and_msmpi_only(directory):
    """The .exe imports Windows' own DLLs and msmpi.dll only: no libstdc++,
    libgcc or winpthread DLL has to travel with it, and every name it takes
    from msmpi.dll is a standard MPI_ function's, undecorated, as MS-MPI's
    msmpi.dll exports it."""
    imported = imports(os.environ["VELLASTRON_WINDOWS_BINARY"])
    for dll, names in sorted(imported.items()):
        print(f"{dll}: {' '.join(names)}")
    allowed = {"kernel32.dll", "msvcrt.dll", "msmpi.dll", "user32.dll", "advapi32.dll"}
    check("msmpi.dll" in imported, f"imports: {sorted(imported)}")
    check(set(imported) <= allowed, f"unexpected DLLs: {sorted(set(imported) - allowed)}")
    odd = [name for name in imported["msmpi.dll"] if not STANDARD_MPI_NAME.fullmatch(name)]
    check(imported["msmpi.dll"] and not odd, f"msmpi.dll imports that are no MPI_ name: {odd}")


# MS-MPI's published interface for x64: each name's value, 1 for a handle type
# that is an int, and MPI_Status's size and field offsets in bytes.
MSMPI_INTERFACE = {
    "MPI_Comm": 1, "MPI_Datatype": 1, "MPI_Op": 1, "MPI_Request": 1, "MPI_Info": 1,
    "MPI_Errhandler": 1, "MPI_Group": 1, "sizeof(MPI_Aint)": 8, "signed(MPI_Aint)": 1,
    "MPI_COMM_NULL": 0x04000000, "MPI_COMM_WORLD": 0x44000000, "MPI_COMM_SELF": 0x44000001,
    "MPI_DATATYPE_NULL": 0x0c000000, "MPI_CHAR": 0x4c000101, "MPI_INT": 0x4c000405,
    "MPI_LONG": 0x4c000407, "MPI_LONG_LONG_INT": 0x4c000809, "MPI_DOUBLE": 0x4c00080b,
    "MPI_BYTE": 0x4c00010d, "MPI_UNSIGNED_LONG_LONG": 0x4c000819, "MPI_INT64_T": 0x4c000836,
    "MPI_UINT64_T": 0x4c00083a,
    "MPI_MAX": 0x58000001, "MPI_MIN": 0x58000002, "MPI_SUM": 0x58000003,
    "MPI_THREAD_SINGLE": 0, "MPI_THREAD_FUNNELED": 1, "MPI_THREAD_SERIALIZED": 2,
    "MPI_THREAD_MULTIPLE": 3, "MPI_MAX_PROCESSOR_NAME": 128, "MPI_SUCCESS": 0,
    "MPI_ANY_SOURCE": -2, "MPI_ANY_TAG": -1, "MPI_PROC_NULL": -1, "MPI_UNDEFINED": -32766,
    "sizeof(MPI_Status)": 20, "offsetof(MPI_Status, MPI_SOURCE)": 8,
    "offsetof(MPI_Status, MPI_TAG)": 12, "offsetof(MPI_Status, MPI_ERROR)": 16,
    "MPI_STATUS_IGNORE": 1, "MPI_IN_PLACE": -1,
}


def shown_value(value):
    return "-" if value is None else (f"0x{value:08x}" if value >= 0x10000 else str(value))


def interface_is_msmpis(directory):
    """The mpi.h the build compiled with gives every value of MS-MPI's
    published interface, its handles as ints and MPI_Status's layout: the
    build's own table, printed beside the published one."""
    status, out, errors = wine(os.environ["VELLASTRON_INTERFACE_PROBE"])
    check(status == 0, f"the interface probe: status {status}: {errors!r}")
    declared = {}
    for line in out.decode().splitlines():
        name, _, value = line.rpartition(" ")
        declared[name] = int(value)
    width = max(len(name) for name in MSMPI_INTERFACE)
    print(f"{'name':{width}}  {'published':>10}  {'mpi.h':>10}")
    for name, published in MSMPI_INTERFACE.items():
        mark = "" if declared.get(name) == published else "  <- differs"
        print(f"{name:{width}}  {shown_value(published):>10}  "
              f"{shown_value(declared.get(name)):>10}{mark}")
    differing = sorted(name for name in set(MSMPI_INTERFACE) | set(declared)
                       if declared.get(name) != MSMPI_INTERFACE.get(name))
    check(differing == [], f"mpi.h differs from MS-MPI's interface in {differing}")


def crlf_lines(text, what):
    """The lines of text, every one of which must end in CR LF."""
    lines = text.decode().split("\r\n")
    check(lines[-1] == "", f"the {what} does not end with CR LF: {text!r}")
    return lines[:-1]


def real_clock_and_computer_name(directory):
    """Unscripted: the figures come from the performance counter, the file's
    name from the computer's DNS name; console and file are the one-process
    report, the same figures on both."""
    run = run_benchmark(directory, {})
    check(run.status == 0 and run.errors == b"", f"status {run.status}: {run.errors!r}")
    created = new_files(directory, [])
    check(len(created) == 1, f"files created: {created}")
    # As MS-MPI names it: the DNS name, in its own case, with its domain if
    # the computer has one; never the upper-case NetBIOS name.
    host = created[0][len(RESULTS_PREFIX):].split(" @ ")[0]
    local_host = socket.gethostname().split(".")[0]
    check(host == local_host or host.startswith(local_host + "."),
          f"processor name {host!r} is not this computer's DNS name ({local_host})")
    time_stamp_is_of_the_run(created[0], run)
    with open(os.path.join(directory, created[0]), "rb") as f:
        file_text = f.read()
    expected = expected_report([host], windows_path(directory), separator="\\")
    problems, captures, _ = check_report(crlf_lines(run.console, "console"),
                                         crlf_lines(file_text, "results file"), expected)
    check(problems == [], "\n".join(problems))
    check(captures["results_file"] == created[0],
          f"the console names {captures['results_file']!r}, not {created[0]!r}")


# --- jobs of real processes ------------------------------------------------------

# A real job's time limit, given to the test MPI's mpiexec: within the run's own.
JOB_TIMEOUT = 200
PROGRAM_NAME = b"vellastron-memory"
# Two "nodes" by processor name: the root's and another.
TWO_NODES = {2: ["node-a", "node-b"], 4: ["node-a", "node-a", "node-b", "node-b"]}


def mpiexec_command(processes, exe=None, timeout=JOB_TIMEOUT):
    """The test MPI's mpiexec running exe (a Windows path; by default the
    .exe under test) as a job of real processes."""
    exe = exe or windows_path(os.environ["VELLASTRON_WINDOWS_BINARY"])
    return [os.environ["VELLASTRON_TEST_MPI_BIN"] + "\\mpiexec.exe", "-n", str(processes),
            "-timeout", str(timeout), exe]


def rank_processes(trace):
    """{rank: Linux pid} of the ranks running now: the benchmark's process
    that holds rank-R.txt of the trace folder open (the wineserver holds it
    too, and is not the benchmark)."""
    found = {}
    pattern = re.compile(re.escape(trace) + r"/rank-(\d+)\.txt")
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                if PROGRAM_NAME not in f.read():
                    continue
            for descriptor in os.listdir(f"/proc/{entry}/fd"):
                match = pattern.fullmatch(os.readlink(f"/proc/{entry}/fd/{descriptor}"))
                if match:
                    found[int(match.group(1))] = int(entry)
        except OSError:
            continue
    return found


def process_line(rank, pid):
    """A line of the process list: the rank, its process, state, memory, threads, command."""
    status = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        command = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    return (f"rank {rank}  pid {pid:>7}  {status['State']:<13} rss {status.get('VmRSS', '-'):>10}"
            f"  threads {status['Threads']:>2}  {command}")


@dataclass
class Job:
    """What is seen of a job of real processes while it runs, through the
    test MPI's trace (VELLASTRON_TEST_TRACE): which process is which rank,
    what each has called, and the list of the processes the last time all ran
    at once."""
    trace: str
    processes: int
    pids: dict = field(default_factory=dict)
    problems: list = field(default_factory=list)
    together: list = None

    def calls(self, rank):
        """{call: count} of the rank so far."""
        counts = {}
        try:
            with open(os.path.join(self.trace, f"rank-{rank}.txt")) as f:
                for line in f:
                    if line.endswith("\n"):
                        call, count = line.split()
                        counts[call] = int(count)
        except FileNotFoundError:
            pass
        return counts

    def watch(self, process, act=None):
        """Until the job ends, each round: records the ranks' processes, lists
        them while all run at once, and calls act(self), if given."""
        deadline = time.monotonic() + RUN_TIMEOUT
        while process.poll() is None and time.monotonic() < deadline:
            # Once every rank is known, a new process is looked for no more.
            found = rank_processes(self.trace) if len(self.pids) < self.processes else {}
            for rank, pid in found.items():
                if self.pids.setdefault(rank, pid) != pid:
                    self.problems.append(f"rank {rank} ran as process {self.pids[rank]}, "
                                         f"then as {pid}")
            running = [rank for rank, pid in self.pids.items() if alive(pid)]
            # The last moment all ran at once, when they hold the most memory.
            if len(running) == self.processes:
                try:
                    self.together = [process_line(rank, self.pids[rank])
                                     for rank in sorted(running)]
                except OSError:
                    pass
            if act is not None:
                act(self)
            time.sleep(0.1)

    def end_strays(self):
        """The ranks' processes still there a while after the job, each ended
        (none should be)."""
        deadline = time.monotonic() + 10
        while any(alive(pid) for pid in self.pids.values()) and time.monotonic() < deadline:
            time.sleep(0.1)
        strays = [pid for pid in self.pids.values() if alive(pid)]
        for pid in strays:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        return strays


def run_real_job(directory, trace, settings, processes, program=None, act=None,
                 launch=run_benchmark, **options):
    """A job of real processes in directory under the test MPI's mpiexec (or
    program, which starts one), run by launch (run_benchmark's arguments),
    traced into the folder trace and watched: (Run, Job)."""
    os.makedirs(trace)
    job = Job(trace, processes)
    settings = dict(settings, VELLASTRON_TEST_TRACE=windows_path(trace))
    try:
        run = launch(directory, settings, program=program or mpiexec_command(processes),
                     while_running=lambda process, out: job.watch(process, act), **options)
    finally:
        strays = job.end_strays()
    check(not strays, f"processes of the job left running: {strays}")
    if job.together is not None:
        print(f"the job's {processes} processes while it ran:")
        print("\n".join(job.together))
    return run, job


def check_ranks_ran_apart(job):
    """Each rank was a process of its own, all running at once, and made the
    calls of its part: a worker its three measured phases with four sends
    each, the root four receives per worker and phase."""
    check(job.problems == [], "\n".join(job.problems))
    check(job.together is not None and len(set(job.pids.values())) == job.processes,
          f"the ranks' processes: {job.pids}, never all {job.processes} at once")
    workers = job.processes - 1
    start = {"MPI_Init_thread": 1, "MPI_Comm_size": 1, "MPI_Comm_rank": 1,
             "MPI_Get_processor_name": 1, "MPI_Wtime": 6, "MPI_Finalize": 1}
    for rank in range(job.processes):
        wanted = dict(start, MPI_Send=12) if rank else dict(
            start, MPI_Recv=12 * workers, MPI_Get_count=3 * workers)
        check(job.calls(rank) == wanted, f"rank {rank} called {job.calls(rank)}, wanted {wanted}")


OWN_RATE = re.compile(r"It was: (\S+) Millions ")
WORKER_RATE = re.compile(r"Thread:\d+ @.* It was: (\S+) Millions ")
PHASE_SUMMARY = {"overall": re.compile(r"Overall, [iI]t was: (\S+) "),
                 "improvement": re.compile(r"Multi-Thread Improvements: (\S+) times"),
                 "average": re.compile(r"Among all nodes, the average per thread +was: (\S+) ")}


def phase_sums_hold(lines, workers):
    """Problems of the console's figures: in each cluster phase, the overall
    rate is the sum of the workers' lines, the average a worker's share, and
    the improvement the overall rate over the root's own, within the six
    figures printed."""
    own, phases = [], []
    for line in lines:
        if line == "Multi-Thread Enabled:":
            phases.append({"workers": []})
        elif not phases:
            match = OWN_RATE.match(line)
            if match:
                own.append(float(match.group(1)))
        elif WORKER_RATE.match(line):
            phases[-1]["workers"].append(float(WORKER_RATE.match(line).group(1)))
        else:
            for key, pattern in PHASE_SUMMARY.items():
                match = pattern.match(line)
                if match:
                    phases[-1][key] = float(match.group(1))
    if len(own) != 3 or len(phases) != 3:
        return [f"{len(own)} rates of the root's own and {len(phases)} phases, wanted 3 each"]
    problems = []
    for number, (own_rate, phase) in enumerate(zip(own, phases), start=1):
        total = sum(phase["workers"])
        for key, worked_out in (("overall", total), ("average", total / workers),
                                ("improvement", total / own_rate)):
            shown = phase.get(key)
            if len(phase["workers"]) != workers or shown is None or \
                    abs(shown - worked_out) > 1e-5 * workers * worked_out:
                problems.append(f"phase {number}: {key} {shown}, worked out {worked_out} "
                                f"from {phase['workers']} and {own_rate}")
    return problems


def real_job_report(processes, directory):
    """A job of real processes on two "nodes" (rank 0's and another, by
    processor name), with the real clock: status 0, nothing on standard
    error, the report's lines in order on the console and in rank 0's
    results file, every figure positive, each phase's summary made of its
    lines; each rank a process of its own that made its own calls."""
    placement = TWO_NODES[processes]
    work = os.path.join(directory, "work")
    os.makedirs(work)
    settings = {f"VELLASTRON_TEST_NAME_{rank}": host for rank, host in enumerate(placement)}
    run, job = run_real_job(work, os.path.join(directory, "trace"), settings, processes)
    check(run.status == 0 and run.errors == b"", f"status {run.status}: {run.errors!r}")
    created = new_files(work, [])
    check(len(created) == 1, f"files created: {created}")
    time_stamp_is_of_the_run(created[0], run)
    with open(os.path.join(work, created[0]), "rb") as f:
        file_text = f.read()
    console = crlf_lines(run.console, "console")
    expected = expected_report(placement, windows_path(work), separator="\\")
    problems, captures, _ = check_report(console, crlf_lines(file_text, "results file"), expected)
    check(problems == [], "\n".join(problems))
    check(captures["results_file"] == created[0],
          f"the console names {captures['results_file']!r}, not {created[0]!r}")
    problems = phase_sums_hold(console, processes - 1)
    check(problems == [], "\n".join(problems))
    check_ranks_ran_apart(job)


# The killed worker: the last rank, on the second node. Its job ends within
# KILLED_JOB_ENDS seconds of the kill, far within the job's time limit.
KILLED_PLACEMENT = ["node-a", "node-a", "node-b"]
KILLED_JOB_ENDS = 60


def real_job_worker_killed(directory):
    """A worker of a real job of three processes is stopped as soon as it
    has started its low-speed phase, and killed (SIGKILL) once the root waits
    in its receive of that phase's results. The root's receive fails with an
    MPI error, and the job ends with a non-zero status well within its limit;
    the results file holds only whole lines: the file's part of what the
    console shows up to the failure."""
    victim = len(KILLED_PLACEMENT) - 1
    workers = len(KILLED_PLACEMENT) - 1
    # The root's first receive from the victim in the second phase, low speed.
    pending_receive = 4 * workers + 4 * (victim - 1) + 1
    work = os.path.join(directory, "work")
    os.makedirs(work)
    settings = {f"VELLASTRON_TEST_NAME_{rank}": host for rank, host in enumerate(KILLED_PLACEMENT)}
    moments = {}

    def stop_then_kill(job):
        pid = job.pids.get(victim)
        if pid is None:
            return
        if "stopped" not in moments and job.calls(victim).get("MPI_Wtime", 0) >= 3:
            os.kill(pid, signal.SIGSTOP)
            moments["stopped"] = time.time()
        if "stopped" in moments and "killed" not in moments and \
                job.calls(0).get("MPI_Recv", 0) >= pending_receive:
            # The root has entered that receive; let it settle there.
            time.sleep(1)
            os.kill(pid, signal.SIGKILL)
            moments["killed"] = time.time()

    run, job = run_real_job(work, os.path.join(directory, "trace"), settings,
                            len(KILLED_PLACEMENT), act=stop_then_kill)
    print(f"status {run.status}; standard error:\n{run.errors.decode(errors='replace')}")
    check("killed" in moments, f"the victim was not killed: {moments}, {job.pids}")
    calls = job.calls(victim)
    check(calls.get("MPI_Wtime") == 3 and calls.get("MPI_Send") == 4 and
          "MPI_Finalize" not in calls,
          f"the victim died elsewhere than in its low-speed phase: {calls}")
    check(run.status != 0, "status 0 after a worker was killed")
    check(b"timeout" not in run.errors and run.ended - moments["killed"] < KILLED_JOB_ENDS,
          f"the job ended {run.ended - moments['killed']:.1f} s after the kill: {run.errors!r}")
    print(f"the job ended {run.ended - moments['killed']:.1f} s after the kill")
    for message in (f"test MPI: rank 0: MPI_Recv: rank {victim} ended without MPI_Finalize before "
                    "sending a message that matches",
                    f"test mpiexec: rank {victim} ended with status "):
        check(message.encode() in run.errors, f"standard error lacks {message!r}: {run.errors!r}")
    check(b"Press Enter to Exit." not in run.console, "the root reached its closing block")

    created = new_files(work, [])
    check(len(created) == 1, f"files created: {created}")
    with open(os.path.join(work, created[0]), "rb") as f:
        file_text = f.read()
    check(file_text.endswith(b"\r\n") and b"\n" not in file_text.replace(b"\r\n", b""),
          f"the results file ends in a part of a line: {file_text[-80:]!r}")
    lines = file_text.decode().split("\r\n")[:-1]
    print(f"the results file holds {len(lines)} whole lines, the last ones:")
    print("\n".join(lines[-4:]))
    console = run.console.decode().split("\r\n")
    expected = expected_report(KILLED_PLACEMENT, windows_path(work), separator="\\")
    problems, _, matched = check_report(console, crlf_lines(file_text, "results file"), expected,
                                        whole=False)
    check(problems == [], "\n".join(problems))
    reported = [line for line in console[:matched] if line.startswith("Thread:1 @node-a It was:")]
    check(len(reported) == 2, f"the report stops before worker 1's low-speed lines: "
                              f"{console[:matched][-5:]}")


# The limit of a job that would wait for ever: well past the root's own runs.
HUNG_JOB_TIMEOUT = 12


def real_job_ended_by_timeout(directory):
    """A job whose worker is stopped for good (SIGSTOP) as soon as it has
    joined: the root waits for its results for ever, and mpiexec's -timeout
    ends the job with status 1 and its message; no process of the job is
    left, the stopped one included."""
    work = os.path.join(directory, "work")
    os.makedirs(work)
    stopped = []

    def stop_the_worker(job):
        if not stopped and job.pids.get(1) and job.calls(1).get("MPI_Init_thread"):
            os.kill(job.pids[1], signal.SIGSTOP)
            stopped.append(job.pids[1])

    run, job = run_real_job(work, os.path.join(directory, "trace"), {}, 2,
                            program=mpiexec_command(2, timeout=HUNG_JOB_TIMEOUT),
                            act=stop_the_worker)
    print(f"status {run.status} after {run.ended - run.started:.1f} s; standard error:\n"
          f"{run.errors.decode(errors='replace')}")
    check(stopped, "the worker was never stopped")
    message = f"test mpiexec: the job was ended after its timeout of {HUNG_JOB_TIMEOUT} s\r\n"
    check(run.status == 1 and run.errors == message.encode(),
          f"status {run.status}: {run.errors!r}")
    check(HUNG_JOB_TIMEOUT <= run.ended - run.started < HUNG_JOB_TIMEOUT + 30,
          f"ended after {run.ended - run.started:.1f} s")
    check(b"Press Enter to Exit." not in run.console, "the root reached its closing block")


# The tests' MPI's own cases (mpi_rules.cpp): the job's processes, its exit
# status, and the error on standard error.
MPI_RULES = {
    "messages": (2, 0, None),
    "truncated": (2, 3, "rank 0: MPI_Recv: message truncated (error class 14)"),
    "abort": (2, 7, "rank 1: MPI_Abort called with error code 7"),
    "unknown_communicator": (
        1, 3, "rank 0: MPI_Comm_size: unknown communicator handle 0x44000002 (error class 5)"),
    "null_communicator": (
        1, 3, "rank 0: MPI_Comm_size: MPI_COMM_NULL is no communicator (error class 5)"),
    "unknown_datatype": (
        1, 3, "rank 0: MPI_Send: unknown datatype handle 0x4c00080c (error class 3)"),
    "status_ignored": (1, 3, "rank 0: MPI_Get_count: no status (error class 12)"),
}


def test_mpi_keeps_the_rules(directory):
    """The tests' MPI, in jobs of real processes: messages matched by tag
    and communicator, never overtaking, a send's buffer free when it returns,
    the status and its count as MS-MPI lays them out; MPI_Abort ending the
    whole job with its code; and a handle that MS-MPI does not have, a
    truncated message or a missing status an error that ends the job with
    status 3."""
    program = windows_path(os.environ["VELLASTRON_MPI_RULES"])
    for name, (processes, status, error) in MPI_RULES.items():
        run = run_benchmark(directory, {}, program=mpiexec_command(processes, program) + [name])
        print(f"{name}: status {run.status}; {run.console!r} {run.errors!r}")
        check(run.status == status, f"{name}: status {run.status}, wanted {status}")
        if error is None:
            check(run.console == b"messages kept the rules\r\n" and run.errors == b"",
                  f"{name}: {run.console!r} {run.errors!r}")
        else:
            check(f"test MPI: {error}\r\n".encode() in run.errors,
                  f"{name}: standard error lacks {error!r}: {run.errors!r}")


# --- Unicode names and folders ---------------------------------------------------

SAVED_AT = "Results have been saved in a file and you can find it at: "
TWO_PROCESS_WORKER = ("worker-with-a-long-name", "0,0.5,0,0.25,0,2")
# Wine starts no program in a folder of MAX_PATH (260) characters or more, as
# Windows without long paths: the longest launch folder is 258 characters,
# and the results file's path is then well beyond 300.
LONGEST_FOLDER = 258


@dataclass
class UnicodeCase:
    host: str = "NODE01"
    folder: str = None        # the launch folder's name, or None for the longest path
    worker: str = "worker-with-a-long-name"


UNICODE_CASES = {
    "host_latin": UnicodeCase(host="jörg-pc.hpc.example.org", folder="runs"),
    "host_cjk": UnicodeCase(host="節點-01.example.org", folder="runs",
                            worker="節點-02.example.org"),
    "folder_unicode": UnicodeCase(folder="Ünïcode 文件"),
    "folder_longest_path": UnicodeCase(host="jörg-pc.hpc.example.org"),
}
# Each case with the .exe as it is, and without its manifest, as Windows
# versions that ignore the UTF-8 code page run it.
PROGRAMS = {"": "VELLASTRON_WINDOWS_BINARY",
            "_without_utf8_code_page": "VELLASTRON_WINDOWS_ANSI_BINARY"}


def longest_folder(base):
    """A folder under base whose Windows path has LONGEST_FOLDER characters."""
    path = base
    while len(windows_path(path)) < LONGEST_FOLDER - 40:
        path = os.path.join(path, "a folder of a long path, Ünïcode 文件")
    path = os.path.join(path, "x" * (LONGEST_FOLDER - len(windows_path(path)) - 1))
    check(len(windows_path(path)) == LONGEST_FOLDER, f"folder of {len(windows_path(path))}")
    return path


def report_records(*paths):
    """show --json of each path, without the fields that name the input."""
    shown = subprocess.run(["/usr/bin/python3", os.environ["VELLASTRON_REPORT_TOOL"], "show",
                            "--json", *paths], capture_output=True, stdin=subprocess.DEVNULL,
                           timeout=120)
    check(shown.returncode == 0, f"show {paths}: {shown.stderr!r}")
    records = json.loads(shown.stdout)
    for record in records:
        record.pop("file")
        record.pop("source")
    return records


def unicode_names_agree(case, program, directory):
    """The name on disk, the console's path line and the file's host are one
    text; the report is byte for byte the two-process report; the report
    tool reads the console log and the file as one host."""
    folder = (os.path.join(directory, case.folder) if case.folder is not None
              else longest_folder(directory))
    os.makedirs(folder)
    settings = scripted(case.host, ROOT_CLOCK, [(case.worker, TWO_PROCESS_WORKER[1])])
    run = run_benchmark(folder, settings, program=[os.environ[program]])
    created = new_files(folder, [])
    check(run.status == 0 and run.errors == b"", f"status {run.status}: {run.errors!r}")
    check(len(created) == 1, f"files created: {created}")
    name = created[0]
    check(name.startswith(RESULTS_PREFIX + case.host + " @ "), f"name on disk {name!r}")
    try:
        console = run.console.decode("utf-8")
    except UnicodeDecodeError as failure:
        raise CaseFailed(f"console is not UTF-8: {failure}")
    path_lines = [line for line in console.split("\r\n") if line.startswith(SAVED_AT)]
    check(path_lines == [SAVED_AT + windows_path(folder) + "\\" + name],
          f"path line {path_lines} for {name!r}")
    worker = b"@" + case.worker.encode() + b" "
    expected = report_as_written("two_processes.console.txt", folder, name)
    show_difference("console", run.console, expected.replace(b"@worker-with-a-long-name ", worker))
    log = os.path.join(directory, "console.log")
    with open(log, "wb") as f:
        f.write(run.console)
    results = os.path.join(folder, name)
    with open(results, "rb") as f:
        expected = report_as_written("two_processes.file.txt")
        show_difference("results file", f.read(),
                        expected.replace(b"@worker-with-a-long-name ", worker))
    from_file, from_log = report_records(results, log)
    check(from_file["host"] == case.host, f"the file's host {from_file['host']!r}")
    check(from_file == from_log, f"read differently:\n  file {from_file}\n  log  {from_log}")


def pe_resources(path):
    """The resources of a PE file: {(type, id): bytes}, first language only;
    none without a resource section."""
    with open(path, "rb") as f:
        data = f.read()
    header = struct.unpack_from("<I", data, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", data, header + 6)
    table = header + 24 + optional_size
    for index in range(sections):
        name, _, address, _, raw = struct.unpack_from("<8sIIII", data, table + 40 * index)
        if name.rstrip(b"\0") == b".rsrc":
            break
    else:
        return {}

    def entries(offset):
        named, numbered = struct.unpack_from("<12xHH", data, raw + offset)
        for entry in range(named + numbered):
            key, target = struct.unpack_from("<II", data, raw + offset + 16 + 8 * entry)
            yield key, target

    found = {}
    for kind, kind_target in entries(0):
        for identifier, identifier_target in entries(kind_target & 0x7FFFFFFF):
            _, leaf = next(entries(identifier_target & 0x7FFFFFFF))
            at, size = struct.unpack_from("<II", data, raw + leaf)
            found[(kind, identifier)] = data[raw + at - address:raw + at - address + size]
    return found


def exe_carries_manifest_and_version(directory):
    """The .exe's manifest asks for the UTF-8 code page and long paths; its
    version resource gives the project's version."""
    resources = pe_resources(os.environ["VELLASTRON_WINDOWS_BINARY"])
    manifest = resources.get((24, 1), b"").decode("utf-8")
    check(re.search(r"<activeCodePage [^>]*>UTF-8</activeCodePage>", manifest) is not None and
          re.search(r"<longPathAware [^>]*>true</longPathAware>", manifest) is not None,
          f"manifest: {manifest!r}")
    version = resources.get((16, 1), b"")
    text = os.environ["VELLASTRON_VERSION"]
    major, minor, patch = (int(part) for part in text.split("."))
    fixed = struct.pack("<IIII", 0xFEEF04BD, 0x10000, (major << 16) | minor, patch << 16)
    check(fixed in version, "no fixed file version %s" % text)
    for key in ("FileVersion", "ProductVersion"):
        value = (key + "\0").encode("utf-16-le")
        check(value in version and (text + "\0").encode("utf-16-le") in version,
              f"no {key} {text}")
    check(pe_resources(os.environ["VELLASTRON_WINDOWS_ANSI_BINARY"]).get((24, 1)) is None,
          "the program without a manifest has one")


# --- the release: .zip, .msi and the launcher ---------------------------------------

PROGRAM_FILES = "C:\\Program Files\\Vellastron"
MPI_KEY = "HKLM\\SOFTWARE\\Microsoft\\MPI"
# What the release holds, and nothing of MS-MPI's.
RELEASE_FILES = {"vellastron-memory.exe", "vellastron.cmd", "vellastron-report.cmd",
                 "vellastron-report.py", "README.txt", "LICENSE.txt"}


def package(extension, folder=None):
    """The release's .zip or .msi: the one made in a tree of its own where the
    build names it (VELLASTRON_RELEASE_PACKAGES), else this tree's."""
    folder = (folder or os.environ.get("VELLASTRON_RELEASE_PACKAGES")
              or os.environ["VELLASTRON_PACKAGES"])
    return os.path.join(folder, "vellastron-%s-win64.%s" % (
        os.environ["VELLASTRON_PACKAGE_VERSION"], extension))


def exe_inside(msi_or_zip, directory):
    """The bytes of vellastron-memory.exe inside a .zip or an .msi."""
    if msi_or_zip.endswith(".zip"):
        with zipfile.ZipFile(msi_or_zip) as archive:
            (name,) = [n for n in archive.namelist() if n.endswith("/vellastron-memory.exe")]
            return archive.read(name)
    unpacked = tempfile.mkdtemp(dir=directory)
    subprocess.run(["msiextract", "-C", unpacked, msi_or_zip], capture_output=True, timeout=120,
                   check=True)
    (path,) = [os.path.join(root, name) for root, _, names in os.walk(unpacked)
               for name in names if name == "vellastron-memory.exe"]
    with open(path, "rb") as f:
        return f.read()


def release_is_the_exe_tested(directory):
    """The .exe inside the .zip and the .msi is, byte for byte, the .exe the
    other cases run. Where the release was made in a tree of its own, from
    the same commit (VELLASTRON_RELEASE_PACKAGES), its .zip and .msi are this
    tree's, byte for byte: a release rebuilt gives the same bytes."""
    with open(os.environ["VELLASTRON_WINDOWS_BINARY"], "rb") as f:
        tested = f.read()
    folders = [os.environ["VELLASTRON_PACKAGES"], os.environ.get("VELLASTRON_RELEASE_PACKAGES")]
    for folder in filter(None, folders):
        for extension in ("zip", "msi"):
            check(exe_inside(package(extension, folder), directory) == tested,
                  f"the .exe in {package(extension, folder)} is not the one tested")
    if folders[1]:
        for extension in ("zip", "msi"):
            with open(package(extension, folders[0]), "rb") as here, \
                    open(package(extension, folders[1]), "rb") as release:
                check(here.read() == release.read(),
                      f"this tree's .{extension} differs from the release's")


def wine(*arguments, environment_changes=None, timeout=RUN_TIMEOUT):
    """A Windows command under Wine: (status, output, errors)."""
    environment = dict(os.environ, **(environment_changes or {}))
    try:
        done = subprocess.run([os.environ["VELLASTRON_WINE"], *arguments], env=environment,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout,
                              start_new_session=True)
    except subprocess.TimeoutExpired:
        raise CaseFailed(f"{arguments} did not end within {timeout} s")
    return done.returncode, done.stdout, done.stderr


def drive_c(path):
    return os.path.join(os.environ["WINEPREFIX"], "drive_c", *path[3:].split("\\"))


def set_mpi_runtime_key(present):
    if present:
        status, _, errors = wine("reg", "add", MPI_KEY, "/v", "InstallRoot", "/d",
                                 os.environ["VELLASTRON_TEST_MPI_BIN"][:-len("Bin")], "/f")
        check(status == 0, f"reg add: {errors!r}")
    else:
        wine("reg", "delete", MPI_KEY, "/f")


def check_release_files(folder):
    names = set(os.listdir(folder))
    check(names == RELEASE_FILES | {"vellastron_report"}, f"release holds {sorted(names)}")
    for root, _, files in os.walk(folder):
        for name in files:
            check(not name.endswith((".gz", ".lua", ".dll")) and name.lower() != "mpiexec.exe",
                  f"release holds {os.path.join(root, name)}")
    check(os.path.isfile(os.path.join(folder, "vellastron_report", "cli.py")), "no report tool")


def check_job(run, directory, report, before=()):
    created = new_files(directory, before)
    check(run.status == 0 and run.errors == b"", f"status {run.status}: {run.errors!r}")
    check(len(created) == 1, f"files created: {created}")
    show_difference("console", run.console,
                    report_as_written(report + ".console.txt", directory, created[0]))
    return created


def four_process_settings():
    """The four-process job of the report table, its size left to mpiexec -n."""
    settings = dict(RUNS["four_processes_report"].settings)
    del settings["VELLASTRON_TEST_SIMULATED_SIZE"]
    return settings


UNINSTALL_KEY = "HKLM\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"


def installed_vellastrons():
    """Add/Remove Programs' entries of Vellastron: {product code: name}."""
    status, out, errors = wine("reg", "query", UNINSTALL_KEY, "/s")
    check(status == 0, f"reg query: {errors!r}")
    entries, key = {}, None
    for line in out.decode("utf-8", "replace").splitlines():
        if line.startswith("HKEY_"):
            key = line.rsplit("\\", 1)[-1]
        fields = line.split(None, 2)
        if len(fields) == 3 and fields[0] == "DisplayName" and fields[2].startswith("Vellastron"):
            entries[key.upper()] = fields[2]
    return entries


def msi_property(msi, name):
    rows = subprocess.run(["msiinfo", "export", msi, "Property"], capture_output=True, text=True,
                          timeout=60, check=True).stdout
    for row in rows.splitlines():
        key, _, value = row.partition("\t")
        if key == name:
            return value.strip()
    raise CaseFailed(f"{msi} has no {name}")


def other_build(directory, name, version, readme_line):
    """The release's installation packed again as VERSION, its README.txt
    changed: another build, as a site or a later commit would make it."""
    staging = os.path.join(directory, name)
    with zipfile.ZipFile(package("zip")) as archive:
        archive.extractall(staging)
    (top,) = os.listdir(staging)
    staging = os.path.join(staging, top)
    with open(os.path.join(staging, "README.txt"), "ab") as f:
        f.write(readme_line.encode() + b"\r\n")
    msi = os.path.join(directory, name + ".msi")
    made = subprocess.run([os.environ["VELLASTRON_CMAKE"], f"-DSTAGING={staging}",
                           f"-DVERSION={version}", f"-DOUTPUT={msi}", "-P",
                           os.environ["VELLASTRON_WIXL_PACKAGE"]],
                          capture_output=True, text=True, timeout=120)
    check(made.returncode == 0, f"making {name}: {made.stderr}")
    return msi


def msiexec(action, msi):
    status, _, errors = wine("msiexec", action, windows_path(msi), "/qn")
    return status


def installed_readme_ends_with(line):
    with open(os.path.join(drive_c(PROGRAM_FILES), "README.txt"), "rb") as f:
        return f.read().endswith(line.encode() + b"\r\n")


def msi_installs_upgrades_and_uninstalls(directory):
    """msiexec /i /qn installs into Program Files\\Vellastron, whose .exe runs
    alone, and as a job of four real processes under mpiexec. A node holds one Vellastron: a
    rebuild of the same version, then a newer version, each replaces the one
    installed in one step; the older version is then refused and changes
    nothing; /x of the one installed leaves nothing, nor any entry."""
    installed = drive_c(PROGRAM_FILES)
    check(not os.path.exists(installed), "installed before the test")
    major, minor, patch = os.environ["VELLASTRON_VERSION"].split(".")
    release = package("msi")
    rebuilt = other_build(directory, "rebuilt", os.environ["VELLASTRON_VERSION"], "rebuilt")
    newer = other_build(directory, "newer", f"{major}.{minor}.{int(patch) + 1}", "newer")
    codes = {msi: msi_property(msi, "ProductCode") for msi in (release, rebuilt, newer)}
    check(len(set(codes.values())) == 3, f"product codes: {codes}")
    set_mpi_runtime_key(True)
    removed = None
    try:
        check(msiexec("/i", release) == 0, "msiexec /i of the release failed")
        check_release_files(installed)
        check(list(installed_vellastrons()) == [codes[release]],
              f"entries: {installed_vellastrons()}")
        exe = [PROGRAM_FILES + "\\vellastron-memory.exe"]
        jobs = os.path.join(directory, "jobs")
        os.makedirs(jobs)
        check_job(run_benchmark(jobs, RUNS["one_process_report"].settings, program=exe),
                  jobs, "one_process")
        before = os.listdir(jobs)
        run, job = run_real_job(jobs, os.path.join(directory, "trace"), four_process_settings(), 4,
                                program=mpiexec_command(4, exe[0]))
        check_job(run, jobs, "four_processes", before)
        check_ranks_ran_apart(job)

        for msi, line in ((rebuilt, "rebuilt"), (newer, "newer")):
            check(msiexec("/i", msi) == 0, f"msiexec /i of the {line} package failed")
            entries = installed_vellastrons()
            check(list(entries) == [codes[msi]], f"after the {line} package: {entries}")
            check(installed_readme_ends_with(line), f"the {line} package's files not installed")

        check(msiexec("/i", release) == 1603 % 256, "the older release was not refused")
        check(list(installed_vellastrons()) == [codes[newer]] and
              installed_readme_ends_with("newer"), "the refused package changed the installation")
        conditions = subprocess.run(["msiinfo", "export", release, "LaunchCondition"],
                                    capture_output=True, text=True, timeout=60,
                                    check=True).stdout
        check("A newer version of Vellastron is already installed" in conditions,
              f"launch conditions: {conditions}")
        removed = msiexec("/x", newer)
    finally:
        for msi in (newer, rebuilt, release):
            if removed is None:
                msiexec("/x", msi)
        set_mpi_runtime_key(False)
    check(removed == 0, f"msiexec /x: status {removed}")
    check(not os.path.exists(installed), f"left behind: {list(os.walk(installed))}")
    check(installed_vellastrons() == {}, f"entries left: {installed_vellastrons()}")


def msi_refused_without_mpi_runtime(directory):
    """Without the MS-MPI runtime's key the installation stops with
    msiexec's 1603 and installs nothing; the message says why."""
    set_mpi_runtime_key(False)
    status, _, _ = wine("msiexec", "/i", windows_path(package("msi")), "/qn")
    check(status == 1603 % 256, f"msiexec /i: status {status}, wanted 1603")
    check(not os.path.exists(drive_c(PROGRAM_FILES)), "installed without MS-MPI")
    conditions = subprocess.run(["msiinfo", "export", package("msi"), "LaunchCondition"],
                                capture_output=True, text=True, timeout=60, check=True).stdout
    check("needs the Microsoft MPI runtime" in conditions, f"launch conditions: {conditions}")


# Wine's cmd, loaded, at times fails to start the cmd of a "for /f" command
# and says so; Windows' does not. A run that met this is run again, once.
WINE_NESTED_CMD_FAILURE = b"Can't recognize 'CMD.EXE /C"


def launcher_run(work, directory, settings, **options):
    before = os.listdir(work)
    run = run_benchmark(directory, settings, **options)
    if WINE_NESTED_CMD_FAILURE in run.errors:
        for name in new_files(work, before):
            os.remove(os.path.join(work, name))
        run = run_benchmark(directory, settings, **options)
    return run


def zip_launcher_passes_statuses(directory):
    """Unpacked, vellastron.cmd runs the job in the folder it is given, with
    mpiexec -n (default: the logical processors) and -timeout, and passes the
    job's exit status through: /n 4 is a job of four real processes, and
    without /n each process refuses the thread level. On success its last line is the benchmark's
    own line naming the file it saved, byte for byte (not another results
    file of the folder, not one dated in the future), and all it writes is
    UTF-8; a failed job gets no such line."""
    unpacked = os.path.join(directory, "unpacked")
    with zipfile.ZipFile(package("zip")) as archive:
        archive.extractall(unpacked)
    (top,) = os.listdir(unpacked)
    check(top == "vellastron-%s-win64" % os.environ["VELLASTRON_PACKAGE_VERSION"],
          f"top folder {top}")
    check_release_files(os.path.join(unpacked, top))
    launcher = windows_path(os.path.join(unpacked, top, "vellastron.cmd"))
    work = os.path.join(directory, "work 節點 folder")
    os.makedirs(work)
    settings = dict(four_process_settings(), VELLASTRON_TEST_NAME_0="jörg-pc")
    future = os.path.join(work,
                          RESULTS_PREFIX + "jörg-pc @ local date 2099.01.01 time 00.00.00.txt")
    with open(future, "w", encoding="utf-8") as f:
        f.write("another job's file, dated in the future\n")
    os.utime(future, (4070908800, 4070908800))
    before = os.listdir(work)
    mpi = {"MSMPI_BIN": os.environ["VELLASTRON_TEST_MPI_BIN"]}
    mpiexec = '"%s\\mpiexec.exe"' % os.environ["VELLASTRON_TEST_MPI_BIN"]
    exe = '"%s"' % windows_path(os.path.join(unpacked, top, "vellastron-memory.exe"))

    run, job = run_real_job(
        directory, os.path.join(directory, "trace"), settings, 4,
        program=["cmd", "/c", launcher, "/n", "4", "/timeout", "120", windows_path(work)],
        launch=lambda *arguments, **options: launcher_run(work, *arguments, **options),
        environment_changes=mpi)
    check_ranks_ran_apart(job)
    created = new_files(work, before)
    check(run.status == 0 and run.errors == b"", f"status {run.status}: {run.errors!r}")
    check(len(created) == 1, f"files created: {created}")
    report = report_as_written("four_processes.console.txt", work, created[0])
    first = crlf(f"{mpiexec} -n 4 -timeout 120 {exe}\n")
    last = crlf(SAVED_AT + windows_path(work) + "\\" + created[0] + "\n")
    show_difference("console", run.console, first + report + last)

    run = launcher_run(work, work, {"VELLASTRON_TEST_THREAD_LEVEL": "2"},
                       environment_changes=mpi, program=["cmd", "/c", launcher])
    check(run.status == 1, f"status {run.status}, wanted 1: {run.errors!r}")
    processes = os.cpu_count()
    # Each process refuses.
    check(run.console == crlf(f"{mpiexec} -n {processes} -timeout 900 {exe}\n" +
                              THREAD_REFUSAL * processes),
          f"console: {run.console!r}")
    check(run.errors == crlf("vellastron: the job ended with status 1 and named no saved "
                             "results file\n"), f"errors: {run.errors!r}")
    check(new_files(work, before + created) == [], "a file of the refused run")


def report_tool_on_windows(directory):
    """vellastron-report.cmd under Wine's cmd: no Windows Python here, so it
    says so with cmd's status for a missing program; the tool's own wildcard
    expansion, with the platform forced to Windows, reads the Windows files."""
    tool = os.environ["VELLASTRON_REPORT_TOOL"]
    wrapper = os.path.join(directory, "vellastron-report.cmd")
    with open(os.path.join(os.path.dirname(tool), "..", "..", "packaging", "windows",
                           "vellastron-report.cmd"), "rb") as f:
        text = f.read()
    with open(wrapper, "wb") as f:
        f.write(text.replace(b"\r\n", b"\n").replace(b"\n", b"\r\n"))
    status, out, errors = wine("cmd", "/c", windows_path(wrapper), "show", "results_*.txt")
    check(status == 9009 % 256 and b"no Python 3 found" in errors,
          f"status {status}: {out!r} {errors!r}")

    host = UNICODE_CASES["host_cjk"].host
    case = RUNS["name_taken_gets_2"]
    settings = dict(case.settings, VELLASTRON_TEST_NAME_0=host)
    for _ in range(2):
        run = run_benchmark(directory, settings)
        check(run.status == 0, f"status {run.status}: {run.errors!r}")
    names = sorted(name for name in os.listdir(directory) if name.startswith(RESULTS_PREFIX))
    check(len(names) == 2, f"results files: {names}")
    forced = ("import runpy, sys; sys.platform = 'win32'; sys.argv[0] = %r; "
              "runpy.run_path(%r, run_name='__main__')" % (tool, tool))
    shown = subprocess.run(["/usr/bin/python3", "-c", forced, "show", "--json", "results_*.txt"],
                           cwd=directory, capture_output=True, stdin=subprocess.DEVNULL,
                           timeout=120)
    check(shown.returncode == 0, f"show results_*.txt: {shown.stderr!r}")
    records = json.loads(shown.stdout)
    check([record["file"] for record in records] == names and
          {record["host"] for record in records} == {host}, f"read: {records}")


CHECKS = {
    "real_clock_and_computer_name": real_clock_and_computer_name,
    "real_processes_2": lambda directory: real_job_report(2, directory),
    "real_processes_4": lambda directory: real_job_report(4, directory),
    "real_processes_worker_killed": real_job_worker_killed,
    "real_processes_ended_by_timeout": real_job_ended_by_timeout,
    "test_mpi_keeps_the_rules": test_mpi_keeps_the_rules,
    "report_tool_reads_the_windows_file": report_tool_reads_the_windows_file,
    "enter_on_a_pipe_ends_the_wait": enter_on_a_pipe_ends_the_wait,
    "missing_mpi_dll_is_exit_53": missing_mpi_dll_is_exit_53,
    "exe_imports_windows_and_msmpi_only": exe_imports_windows_and_msmpi_only,
    "interface_is_msmpis": interface_is_msmpis,
    "exe_carries_manifest_and_version": exe_carries_manifest_and_version,
    "msi_installs_upgrades_and_uninstalls": msi_installs_upgrades_and_uninstalls,
    "msi_refused_without_mpi_runtime": msi_refused_without_mpi_runtime,
    "zip_launcher_passes_statuses": zip_launcher_passes_statuses,
    "release_is_the_exe_tested": release_is_the_exe_tested,
    "report_tool_on_windows": report_tool_on_windows,
}
for _name, _case in UNICODE_CASES.items():
    for _suffix, _program in PROGRAMS.items():
        CHECKS["unicode_" + _name + _suffix] = (
            lambda directory, case=_case, program=_program:
            unicode_names_agree(case, program, directory))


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
