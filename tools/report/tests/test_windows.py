"""The report tool as it runs on Windows: wildcards that cmd.exe and
PowerShell leave to the program (the platform forced to Windows), and
outputs in a code page that cannot show every host name (as Windows' Python
writes a redirected output)."""

# ctest: no jobs (runs beside other tests)

import json
import os
import subprocess
import sys

import pytest

from conftest import COMMAND, DATA, RESULTS_PREFIX, TIME_TEXT
from vellastron_report import cli

GOOD = DATA / "four-processes.txt"
CJK_HOST = "節點-01.example.org"
LATIN_HOST = "jörg-pc.hpc.example.org"


def results_file(directory, host, time_text=TIME_TEXT, workers_host=None):
    """data/four-processes.txt written by a root called host (and workers
    called workers_host), under the benchmark's name."""
    text = GOOD.read_text(encoding="utf-8")
    if workers_host is not None:
        text = text.replace("@node-a ", "@%s " % workers_host)
    path = directory / ("%s%s @ %s.txt" % (RESULTS_PREFIX, host, time_text))
    path.write_text(text, encoding="utf-8")
    return path


# --- wildcards ----------------------------------------------------------------

@pytest.fixture
def runs(tmp_path, monkeypatch):
    """Two results files and a file whose name holds "[" and "]", in the
    current folder, and a results file in a folder "runs [2024]"."""
    monkeypatch.chdir(tmp_path)
    first = results_file(tmp_path, "node-00", "local date 2024.11.05 time 09.41.07")
    second = results_file(tmp_path, "node-00", "local date 2024.11.06 time 09.41.07")
    odd = tmp_path / "run[1].txt"
    odd.write_bytes(GOOD.read_bytes())
    folder = tmp_path / "runs [2024]"
    folder.mkdir()
    in_folder = results_file(folder, "node-01")
    return first.name, second.name, odd.name, str(in_folder.relative_to(tmp_path))


def shown_files(capsys, arguments):
    status = cli.main(["show", "--json"] + arguments)
    captured = capsys.readouterr()
    files = [record["file"] for record in json.loads(captured.out)]
    return status, files, captured.err


WILDCARDS = [
    # (what is typed, the files read, exit status)
    ("results_*.txt", ["first", "second"], 0),
    (RESULTS_PREFIX + "node-00 @ local date 2024.11.0?*", ["first", "second"], 0),
    ("run[1].txt", ["odd"], 0),
    ("*.txt", ["first", "second", "odd"], 0),
    ("run[1]*", ["odd"], 0),
    (os.path.join("runs [2024]", "results_*.txt"), ["in_folder"], 0),
    # "[" is no wildcard on Windows: "[r]" is no set that matches "r".
    ("[r]un*.txt", ["[r]un*.txt"], 2),
    ("nothing_*.txt", ["nothing_*.txt"], 2),
]


@pytest.mark.parametrize("typed, read, status", WILDCARDS, ids=[case[0] for case in WILDCARDS])
def test_on_windows_the_tool_expands_wildcards_in_name_order(runs, capsys, monkeypatch,
                                                             typed, read, status):
    monkeypatch.setattr(sys, "platform", "win32")
    names = dict(zip(("first", "second", "odd", "in_folder"), runs))
    got_status, files, errors = shown_files(capsys, [typed])
    assert got_status == status
    if status == 0:
        assert files == [names[name] for name in read] and errors == ""
    else:
        assert files == [] and typed in errors


def test_elsewhere_the_shell_has_expanded_them_already(runs, capsys):
    status, files, errors = shown_files(capsys, ["results_*.txt"])
    assert (status, files) == (2, []) and "results_*.txt" in errors


# --- code pages ---------------------------------------------------------------

def run_in(encoding, *arguments):
    environment = dict(os.environ, PYTHONIOENCODING=encoding)
    return subprocess.run([str(COMMAND)] + [str(argument) for argument in arguments],
                          stdin=subprocess.DEVNULL, capture_output=True, env=environment,
                          timeout=120)


CODE_PAGES = [
    # (output encoding, the root's host as written, a worker's host as written)
    ("cp1252", b"\\u7bc0\\u9ede-01.example.org", b"j\xf6rg-pc.hpc.example.org"),
    ("cp437", b"\\u7bc0\\u9ede-01.example.org", b"j\x94rg-pc.hpc.example.org"),
    ("ascii", b"\\u7bc0\\u9ede-01.example.org", b"j\\xf6rg-pc.hpc.example.org"),
    ("utf-8", CJK_HOST.encode(), LATIN_HOST.encode()),
]


@pytest.mark.parametrize("encoding, root, worker", CODE_PAGES, ids=[c[0] for c in CODE_PAGES])
def test_every_output_escapes_what_the_code_page_cannot_show(tmp_path, encoding, root, worker):
    path = results_file(tmp_path, CJK_HOST, workers_host=LATIN_HOST)
    for arguments, status in ((["show"], 0), (["show", "--csv"], 0), (["slow", "--workers"], 3),
                              (["compare", path], 0), (["metrics"], 0)):
        finished = run_in(encoding, arguments[0], path, *arguments[1:])
        assert finished.returncode == status, finished.stderr
        assert finished.stderr == b""
        finished.stdout.decode(encoding)
        assert root in finished.stdout
        if arguments[0] in ("show", "metrics"):
            assert worker in finished.stdout
