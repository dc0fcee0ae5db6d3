"""What the tool writes, and only there: an output named on the command line
(the page, a chart) replaces a regular file or a symbolic link and nothing
else, never an input or an input's context record; and scripts/context.py
keeps a context record within the size the report tool reads."""

# ctest: no jobs (runs beside other tests)

import json
import os
import shutil
import socket
import stat
import subprocess
import sys

import pytest

from conftest import COMMAND, DATA, HERE, RESULTS_PREFIX, TIME_TEXT, report
from vellastron_report.files import CONTEXT_LIMIT

CONTEXT_SCRIPT = HERE.parents[2] / "scripts" / "context.py"
RESULTS_NAME = "%snode-00 @ %s.txt" % (RESULTS_PREFIX, TIME_TEXT)


@pytest.fixture
def run(tmp_path):
    """A results file (the one in data/) with its context record, in runs/."""
    folder = tmp_path / "runs"
    folder.mkdir()
    results = folder / RESULTS_NAME
    shutil.copy(DATA / "four-processes.txt", results)
    (folder / (RESULTS_NAME + ".context.json")).write_text('{"format": 1}')
    return results


def fifo(path):
    os.mkfifo(path)


def unix_socket(path):
    listening = socket.socket(socket.AF_UNIX)
    listening.bind(str(path))
    listening.close()


def folder(path):
    path.mkdir()
    (path / "keep").write_text("kept")


# (what stands at the output's place, how it is made, what is said)
TARGETS = [
    ("a FIFO", fifo, "not a regular file (a FIFO)"),
    ("a socket", unix_socket, "not a regular file (a socket)"),
    ("a folder", folder, "Is a directory"),
]
# The commands that write a file named on the command line.
WRITERS = [["html", "{runs}", "-o", "{out}"],
           ["history", "{runs}", "--plot", "{out}"],
           ["plot", "{results}", "-o", "{out}"]]


def command(writer, run, output):
    return [part.format(runs=run.parent, results=run, out=output) for part in writer]


@pytest.mark.parametrize("writer", WRITERS, ids=lambda writer: writer[0])
@pytest.mark.parametrize("kind, make, said", TARGETS, ids=[target[0] for target in TARGETS])
def test_an_output_that_is_no_regular_file_is_refused_and_left_alone(
        run, tmp_path, writer, kind, make, said):
    output = tmp_path / ("out.svg" if writer[0] != "html" else "out.html")
    make(output)
    before = os.lstat(output)
    result = report(*command(writer, run, output))
    assert result.status == 1
    assert result.error_lines == ["vellastron-report: cannot write %s: %s" % (output, said)]
    after = os.lstat(output)
    assert (stat.S_IFMT(after.st_mode), after.st_ino) == (stat.S_IFMT(before.st_mode),
                                                          before.st_ino)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["out" + output.suffix, "runs"]


def test_a_device_node_is_never_replaced(run, tmp_path):
    """/dev/null, as root: the page once replaced it with a regular file. The
    node is made on a file system of a private mount namespace, which
    vanishes with it."""
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("a device node needs root and unshare")
    place = tmp_path / "devices"
    place.mkdir()
    script = ('mount -t tmpfs none "$1" && mknod "$1/null" c 1 3 && '
              '"$2" html "$3" -o "$1/null"; status=$?; '
              'stat -c %F "$1/null"; ls -a "$1"; exit $status')
    finished = subprocess.run(["unshare", "--mount", "--", "sh", "-c", script, "sh", str(place),
                               str(COMMAND), str(run.parent)], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=120)
    assert finished.returncode == 1
    assert finished.stderr == ("vellastron-report: cannot write %s/null: not a regular file "
                               "(a character device)\n" % place)
    assert finished.stdout.split("\n")[0] == "character special file"
    assert sorted(finished.stdout.split()[3:]) == [".", "..", "null"]


@pytest.mark.parametrize("given", ["folder", "file", "record"])
@pytest.mark.parametrize("writer", WRITERS[:2], ids=lambda writer: writer[0])
def test_an_input_or_its_context_record_is_never_written_over(run, given, writer):
    record = run.parent / (RESULTS_NAME + ".context.json")
    before = record.read_bytes(), run.read_bytes()
    inputs = {"folder": run.parent, "file": run, "record": record}[given]
    for output in (run, record):
        arguments = [part.format(runs=inputs, out=output) for part in writer]
        if writer[0] == "history":
            arguments[-1] = str(output) + ".svg"   # the chart's name must end so
            os.symlink(output, arguments[-1])
        result = report(*arguments)
        assert result.status == 1
        assert "would overwrite an input file" in result.stderr
        if writer[0] == "history":
            os.unlink(arguments[-1])
    assert (record.read_bytes(), run.read_bytes()) == before


def test_a_symbolic_link_is_replaced_and_not_followed(run, tmp_path):
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    link = tmp_path / "page.html"
    link.symlink_to(victim)
    assert report("html", run.parent, "-o", link).status == 0
    assert victim.read_text() == "precious\n"
    assert stat.S_ISREG(os.lstat(link).st_mode) and "<!DOCTYPE html>" in link.read_text()


def console_log(results):
    """data/'s console log, its closing line naming results."""
    text = (DATA / "four-processes.console.log").read_text()
    return text.replace("/tmp/fx/" + RESULTS_NAME, str(results))


def test_a_context_record_is_kept_within_the_limit_the_tool_reads(run, tmp_path):
    """Facts of 10 MB: the largest that no verdict uses go first (each host's
    notes), then the largest that one does (its C library); the CPU model
    and the memory, which make its class, stay; and the tool reads the
    record."""
    facts = tmp_path / "facts"
    facts.mkdir()
    for host in ("node-00", "node-a", "node-b"):
        (facts / (host + ".json")).write_text(json.dumps({
            "host": host, "cpu_model": "Model A", "memory_bytes": 2 ** 36,
            "kernel_release": "6.1.0", "c_library": "glibc " + "9" * 1500000,
            "notes": "n" * 2000000, "unavailable": {}}))
    log = tmp_path / "console.log"
    log.write_text(console_log(run))
    record = run.parent / (RESULTS_NAME + ".context.json")
    record.unlink()
    finished = subprocess.run([sys.executable, str(CONTEXT_SCRIPT), "record", "--console-log",
                               str(log), "--facts-dir", str(facts), "--", "true"],
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
    assert finished.returncode == 0, finished.stderr
    assert finished.stderr == ("context.py: the record would be larger than 4 MiB: left out "
                               "each host's notes, each host's c_library\n")
    assert record.stat().st_size <= CONTEXT_LIMIT
    written = json.loads(record.read_text())
    for entry in written["hosts"]:
        assert "notes" not in entry["facts"] and "c_library" not in entry["facts"]
        assert (entry["facts"]["cpu_model"], entry["facts"]["kernel_release"]) == (
            "Model A", "6.1.0")
    assert written["unavailable"]["each host's notes"] == \
        "left out: the record would be larger than 4 MiB"
    shown = report("show", "--json", run)
    assert shown.status == 0 and shown.stderr == ""
    assert json.loads(shown.stdout)[0]["context"]["hosts"][1]["host"] == "node-a"
