"""scripts/end-after-report.sh: a job still running a grace period after its
report's closing line is ended, with status 124 and a reason; any other job
keeps its own output, input and status.

Stand-in launchers (small shell scripts) give each way a job can end; the
real benchmark under the real launcher shows that a normal job passes
through untouched and that a job whose root never returns from MPI_Finalize
(the test-only library finalize_stall preloaded) is ended with its
processes.
"""

import os
import signal
import subprocess
import time
import uuid

import pytest

from vellastron_testing import RESULTS_PREFIX, alive, launcher_command

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "end-after-report.sh")
CLOSING = "Press Enter to Exit."
REASON = "still running"
# Far above any grace used here: a bound only a broken script reaches.
RUN_TIMEOUT = 120


def run(grace, body, tmp_path, stdin=b""):
    """Runs the script on `sh -c body` in tmp_path, with a temporary folder
    of its own that it must leave empty; returns the result."""
    temporary = tmp_path / "tmp"
    temporary.mkdir(exist_ok=True)
    result = subprocess.run(["bash", SCRIPT, str(grace), "sh", "-c", body], input=stdin,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path,
                            env=dict(os.environ, TMPDIR=str(temporary)), timeout=RUN_TIMEOUT)
    assert list(temporary.iterdir()) == []
    return result


# Output a line-by-line reader mangles: NUL bytes, bare CRs, bytes that are
# no text, a closing line in the middle and no newline at the end.
BINARY = (bytes(range(256)) * 800 + b"\n%s\n" % CLOSING.encode() + b"\0tail\r\0" * 3)
# Starts at the last tenth of a wall-clock second: a grace counted in whole
# seconds of the clock runs out at once.
LATE_IN_THE_SECOND = "python3 -c 'import time; time.sleep((0.9 - time.time() % 1) % 1)'"


# name, grace, launcher body, expected status, expected output, ended by the script
CASES = [
    ("hangs after the closing line", 1,
     'echo report; echo "%s"; echo $$ >pid; exec sleep 600' % CLOSING,
     124, "report\n%s\n" % CLOSING, True),
    ("ignores SIGTERM after the closing line", 1,
     "trap '' TERM; echo \"%s\"; echo $$ >pid; while :; do sleep 1; done" % CLOSING,
     124, "%s\n" % CLOSING, True),
    ("closes its output and keeps running", 1,
     'echo "%s"; echo $$ >pid; exec >/dev/null; exec sleep 600' % CLOSING,
     124, "%s\n" % CLOSING, True),
    ("writes the closing line with CR LF and hangs", 1,
     "printf '%s\\r\\n'; echo $$ >pid; exec sleep 600" % CLOSING,
     124, "%s\r\n" % CLOSING, True),
    ("ends soon after the closing line", 5,
     'echo "%s"; sleep 0.2; echo $$ >pid' % CLOSING,
     0, "%s\n" % CLOSING, False),
    ("fails before the closing line", 1,
     "echo partial; echo $$ >pid; exit 7",
     7, "partial\n", False),
    ("runs longer than the grace before its closing line", 1,
     'echo $$ >pid; echo start; sleep 3; echo "%s"' % CLOSING,
     0, "start\n%s\n" % CLOSING, False),
    ("writes a line that only begins like the closing line", 1,
     'echo $$ >pid; echo "%s now"; sleep 3; echo done' % CLOSING,
     0, "%s now\ndone\n" % CLOSING, False),
    ("ends its output without a newline", 1,
     "echo $$ >pid; printf 'a\\nb\\nno newline'",
     0, "a\nb\nno newline", False),
    # Ends as soon as its closing line is out; the grace leaves room for a
    # loaded machine to let it exit.
    ("writes a line of 8 MiB", 5,
     "echo $$ >pid; head -c 8388608 /dev/zero | tr '\\0' x; echo; echo \"%s\"" % CLOSING,
     0, "x" * 8388608 + "\n%s\n" % CLOSING, False),
    ("writes binary output", 1,
     "echo $$ >pid; cat blob", 0, BINARY, False),
    # A grace counted in whole seconds of the clock, from late in a second,
    # would end after 1.1 s: the launcher ends 0.8 s inside the true grace.
    ("ends within a grace of 2 s that starts late in a second", 2,
     '%s; echo "%s"; echo $$ >pid; sleep 1.2; echo done' % (LATE_IN_THE_SECOND, CLOSING),
     0, "%s\ndone\n" % CLOSING, False),
    ("ends within a grace of 08, read in base 10", "08",
     'echo "%s"; echo $$ >pid; sleep 1; echo done' % CLOSING,
     0, "%s\ndone\n" % CLOSING, False),
    # Read in base 8 it would be 8 s.
    ("ends within a grace of 010, ten seconds", "010",
     'echo "%s"; echo $$ >pid; sleep 8.5; echo done' % CLOSING,
     0, "%s\ndone\n" % CLOSING, False),
    ("hangs past a grace of 02", "02",
     'echo "%s"; echo $$ >pid; exec sleep 600' % CLOSING,
     124, "%s\n" % CLOSING, True),
]


@pytest.mark.parametrize("name,grace,body,status,output,ended", CASES,
                         ids=[case[0] for case in CASES])
def test_stand_in_launcher(tmp_path, name, grace, body, status, output, ended):
    (tmp_path / "blob").write_bytes(BINARY)
    result = run(grace, body, tmp_path)
    stderr = result.stderr.decode()
    assert result.returncode == status, stderr
    expected = output if isinstance(output, bytes) else output.encode()
    assert result.stdout == expected, (len(result.stdout), len(expected))
    assert (REASON in stderr) == ended, stderr
    # A launcher that is no MPICH's is not blamed on MPICH.
    assert "MPICH" not in stderr
    launcher = int((tmp_path / "pid").read_text())
    assert not alive(launcher), "the launcher %d is still running" % launcher


def test_standard_input_reaches_the_launcher(tmp_path):
    result = run(1, 'cat; echo "%s"' % CLOSING, tmp_path, stdin=b"typed line\n")
    assert result.returncode == 0
    assert result.stdout.decode() == "typed line\n%s\n" % CLOSING


# name, launcher body, output bytes to wait for before the signal
SIGNAL_CASES = [
    ("waits quietly", "echo $$ >pid; echo started; exec sleep 600", 8),
    ("writes one endless line", "echo $$ >pid; while :; do printf %065536d 0; done", 4 << 20),
]


@pytest.mark.parametrize("name,body,written", SIGNAL_CASES, ids=[c[0] for c in SIGNAL_CASES])
@pytest.mark.parametrize("signal_number", [signal.SIGTERM, signal.SIGINT])
def test_a_signal_to_the_script_ends_the_launcher_and_the_script(tmp_path, name, body, written,
                                                                 signal_number):
    temporary = tmp_path / "tmp"
    temporary.mkdir()
    with open(tmp_path / "out", "wb") as out:
        process = subprocess.Popen(["bash", SCRIPT, "60", "sh", "-c", body],
                                   stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.PIPE,
                                   cwd=tmp_path, env=dict(os.environ, TMPDIR=str(temporary)))
    try:
        deadline = time.monotonic() + RUN_TIMEOUT
        while ((tmp_path / "out").stat().st_size < written or not (tmp_path / "pid").exists()
               or not (tmp_path / "pid").read_text().strip()):
            assert time.monotonic() < deadline and process.poll() is None
            time.sleep(0.05)
        launcher = int((tmp_path / "pid").read_text())
        process.send_signal(signal_number)
        assert process.wait(timeout=30) == 128 + signal_number
        deadline = time.monotonic() + 30
        while alive(launcher) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not alive(launcher), "the launcher outlived the script"
        assert list(temporary.iterdir()) == []
    finally:
        process.kill()
        process.wait()
        process.stderr.close()


@pytest.mark.parametrize("argv", [[], ["60"], ["soon", "true"], ["-1", "true"], ["0", "true"],
                                  ["00", "true"], ["1.5", "true"], ["9999999999", "true"]])
def test_usage(argv):
    result = subprocess.run(["bash", SCRIPT] + argv, stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)
    assert result.returncode == 2
    assert b"usage:" in result.stderr


# --- the real benchmark under the real launcher -------------------------------
def real_job(settings, processes=2):
    binary = os.environ.get("VELLASTRON_BINARY")
    launcher = os.environ.get("VELLASTRON_MPIEXEC")
    flavour = os.environ.get("VELLASTRON_MPI_FLAVOUR")
    if not (binary and launcher and flavour):
        pytest.skip("VELLASTRON_BINARY, VELLASTRON_MPIEXEC and VELLASTRON_MPI_FLAVOUR "
                    "are set by ctest")
    return (launcher_command(launcher, flavour, processes, settings, [binary]),
            os.path.realpath(binary))


def benchmark_processes(binary, mark):
    """Ids of the benchmark's processes that carry this test's mark."""
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            if os.path.realpath("/proc/%s/exe" % entry) != binary:
                continue
            with open("/proc/%s/environ" % entry, "rb") as env:
                if ("VELLASTRON_TEST_MARK=%s" % mark).encode() in env.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def run_real(tmp_path, grace, settings):
    mark = uuid.uuid4().hex
    command, binary = real_job(dict(settings, VELLASTRON_TEST_MARK=mark))
    try:
        result = subprocess.run(["bash", SCRIPT, str(grace)] + command,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, cwd=tmp_path, timeout=300,
                                env=dict(os.environ, OMPI_ALLOW_RUN_AS_ROOT="1",
                                         OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1"))
    finally:
        deadline = time.monotonic() + 30
        while benchmark_processes(binary, mark) and time.monotonic() < deadline:
            time.sleep(0.2)
        left = benchmark_processes(binary, mark)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
    return result, left


def console_lines(result):
    return result.stdout.decode(errors="replace").splitlines()


def test_real_job_that_ends_is_untouched(tmp_path):
    result, left = run_real(tmp_path, 60, {})
    stderr = result.stderr.decode(errors="replace")
    assert result.returncode == 0, stderr
    lines = console_lines(result)
    assert lines[-1] == CLOSING
    assert any(line.startswith("Thread:1 @") for line in lines), lines
    assert REASON not in stderr
    assert left == []
    assert len([p for p in tmp_path.iterdir() if p.name.startswith(RESULTS_PREFIX)]) == 1


def test_real_job_stuck_in_finalize_is_ended(tmp_path):
    result, left = run_real(tmp_path, 5, {"LD_PRELOAD": os.environ.get("VELLASTRON_STALL", "")})
    stderr = result.stderr.decode(errors="replace")
    assert result.returncode == 124, stderr
    lines = console_lines(result)
    assert CLOSING in lines, lines
    assert any(line.startswith("Thread:1 @") for line in lines), lines
    assert REASON in stderr
    # The hang is named as MPICH's only under MPICH's launcher.
    assert ("known hang of MPICH" in stderr) == (os.environ["VELLASTRON_MPI_FLAVOUR"] == "mpich")
    assert left == [], "benchmark processes %s outlived the job" % left
