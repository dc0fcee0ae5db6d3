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
import sys
import time
import uuid

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "multihost"))
from harness import alive  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "..", "scripts", "end-after-report.sh")
CLOSING = "Press Enter to Exit."
REASON = "still running"
# Far above any grace used here: a bound only a broken script reaches.
RUN_TIMEOUT = 120


def run(grace, body, tmp_path, stdin=b""):
    """Runs the script on `sh -c body` in tmp_path; returns the result."""
    return subprocess.run(["bash", SCRIPT, str(grace), "sh", "-c", body], input=stdin,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path,
                          timeout=RUN_TIMEOUT)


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
]


@pytest.mark.parametrize("name,grace,body,status,output,ended", CASES,
                         ids=[case[0] for case in CASES])
def test_stand_in_launcher(tmp_path, name, grace, body, status, output, ended):
    result = run(grace, body, tmp_path)
    stderr = result.stderr.decode()
    assert result.returncode == status, stderr
    assert result.stdout.decode() == output
    assert (REASON in stderr) == ended, stderr
    launcher = int((tmp_path / "pid").read_text())
    assert not alive(launcher), "the launcher %d is still running" % launcher


def test_standard_input_reaches_the_launcher(tmp_path):
    result = run(1, 'cat; echo "%s"' % CLOSING, tmp_path, stdin=b"typed line\n")
    assert result.returncode == 0
    assert result.stdout.decode() == "typed line\n%s\n" % CLOSING


def test_a_signal_to_the_script_ends_the_launcher(tmp_path):
    process = subprocess.Popen(
        ["bash", SCRIPT, "60", "sh", "-c", "echo $$ >pid; echo started; exec sleep 600"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, cwd=tmp_path)
    try:
        assert process.stdout.readline() == b"started\n"
        launcher = int((tmp_path / "pid").read_text())
        process.send_signal(signal.SIGTERM)
        process.wait(timeout=RUN_TIMEOUT)
        deadline = time.monotonic() + 30
        while alive(launcher) and time.monotonic() < deadline:
            time.sleep(0.1)
        assert not alive(launcher), "the launcher outlived the script"
    finally:
        process.kill()
        process.wait()
        process.stdout.close()
        process.stderr.close()


@pytest.mark.parametrize("argv", [[], ["60"], ["soon", "true"], ["-1", "true"]])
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
    command = [launcher, "-np" if flavour == "openmpi" else "-n", str(processes)]
    if flavour == "openmpi":
        command += ["--allow-run-as-root", "--oversubscribe"]
        for name, value in settings.items():
            command += ["-x", "%s=%s" % (name, value)]
    else:
        for name, value in settings.items():
            command += ["-genv", name, value]
    return command + [binary], os.path.realpath(binary)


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
    assert len([p for p in tmp_path.iterdir() if p.name.startswith("results_")]) == 1


def test_real_job_stuck_in_finalize_is_ended(tmp_path):
    result, left = run_real(tmp_path, 5, {"LD_PRELOAD": os.environ.get("VELLASTRON_STALL", "")})
    stderr = result.stderr.decode(errors="replace")
    assert result.returncode == 124, stderr
    lines = console_lines(result)
    assert CLOSING in lines, lines
    assert any(line.startswith("Thread:1 @") for line in lines), lines
    assert REASON in stderr
    assert left == [], "benchmark processes %s outlived the job" % left
