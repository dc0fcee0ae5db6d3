"""The cache of what the fleet's commands read (cache.py), on weekly copies
of a real report: whatever is made stale is read again, the cache never
changes an output, and a cache that cannot be used is one line on standard
error and nothing else.

That the cache is used at all is shown by a figure changed in it (and the
walks kept beside it removed, so that they do not hide the change): the
output then shows the changed figure, until the file is made stale."""

# ctest: no jobs (runs beside other tests)

import datetime
import json
import marshal
import os
import shutil
import sqlite3
import stat
import subprocess
from array import array

import pytest

from conftest import COMMAND, DATA, RESULTS_PREFIX, report
from vellastron_report import cache, cli

WEEKS = 6
MONDAY = datetime.datetime(2025, 3, 3, 9, 0)
# The low speed rate of worker 2 (node-b) in data/four-processes.txt, and
# another of the same length.
RATE = b"Thread:2 @node-b It was: 17.2074 Millions Executions/sec."
OTHER_RATE = b"Thread:2 @node-b It was: 11.2074 Millions Executions/sec."


def results_name(week):
    return "%snode-00 @ local date %s.txt" % (
        RESULTS_PREFIX, (MONDAY + datetime.timedelta(weeks=week)).strftime(
            "%Y.%m.%d time %H.%M.%S"))


@pytest.fixture
def fleet(tmp_path):
    """WEEKS weekly copies of the report, a folder each; the last two with a
    context record."""
    runs = tmp_path / "runs"
    for week in range(WEEKS):
        folder = runs / ("week%d" % week)
        folder.mkdir(parents=True)
        path = folder / results_name(week)
        shutil.copy(DATA / "four-processes.txt", path)
        if week >= WEEKS - 2:
            record = {"format": 1, "hosts": [
                {"host": host, "facts": {"cpu_model": "Model A", "memory_bytes": 2 ** 36,
                                         "kernel_release": "6.1.0-%d" % week}}
                for host in ("node-00", "node-a", "node-b")]}
            (folder / (path.name + ".context.json")).write_text(json.dumps(record))
    return runs


def last_file(runs):
    return runs / ("week%d" % (WEEKS - 1)) / results_name(WEEKS - 1)


def history(runs, *options):
    result = report("history", "--json", *options, runs)
    assert result.status in (0, 3), result.stderr
    return result


def change_kept_figure(database, path, value=999.0):
    """Puts value for node-b's low speed figure into the digest kept for
    path, and removes the walks kept, which hold the figures too."""
    with sqlite3.connect(database) as connection:
        where = os.fsencode(os.path.abspath(path))
        data, = connection.execute("SELECT data FROM files WHERE path=?", (where,)).fetchone()
        plain = list(marshal.loads(data))
        names, values = plain[4], array("d")
        values.frombytes(plain[5])
        values[names.index("node-b") * 3 + 1] = value
        plain[5] = values.tobytes()
        data = marshal.dumps(tuple(plain))
        connection.execute("UPDATE files SET data=?, checksum=? WHERE path=?",
                           (data, cache._checksum(data), where))
        connection.execute("DELETE FROM walks")


def rewrite_in_place(path, _):
    """The same size and modification time, another figure: only the status
    change time tells."""
    before = os.stat(path)
    with open(path, "r+b") as stream:
        data = stream.read()
        stream.seek(0)
        stream.write(data.replace(RATE, OTHER_RATE))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_size, after.st_mtime_ns, after.st_ino) == (
        before.st_size, before.st_mtime_ns, before.st_ino)


def replace_by_another(path, _):
    """A new file of the same size and modification time renamed over it."""
    before = os.stat(path)
    other = path.with_name("other")
    other.write_bytes(path.read_bytes().replace(RATE, OTHER_RATE))
    os.utime(other, ns=(before.st_atime_ns, before.st_mtime_ns))
    os.replace(other, path)


def remove(path, _):
    os.unlink(path)
    os.unlink(str(path) + ".context.json")


def change_the_record(path, _):
    record = json.loads(open(str(path) + ".context.json").read())
    record["hosts"][2]["facts"]["cpu_model"] = "Model B"
    with open(str(path) + ".context.json", "w") as stream:
        json.dump(record, stream)


def newer_tool(_, database):
    """Every digest kept by another version of the tool (whose walks, keyed
    by its digests' keys, another version never finds)."""
    with sqlite3.connect(database) as connection:
        rows = connection.execute("SELECT path, key FROM files").fetchall()
        for where, key in rows:
            assert cache.tool_identity() in key
            connection.execute("UPDATE files SET key=? WHERE path=?",
                               (key.replace(cache.tool_identity(), "0.9/1/older"), where))
        connection.execute("DELETE FROM walks")


@pytest.mark.parametrize("stale", [rewrite_in_place, replace_by_another, remove,
                                   change_the_record, newer_tool])
def test_what_is_stale_is_read_again(fleet, tmp_path, stale):
    database = tmp_path / "cache.sqlite3"
    kept = history(fleet, "--cache", database)
    assert kept.stdout == history(fleet, "--no-cache").stdout
    path = last_file(fleet)
    change_kept_figure(database, path)
    # Not stale: the changed figure is what the cache gives.
    used = history(fleet, "--cache", database)
    assert "999.0" in used.stdout and used.stderr == ""
    stale(path, database)
    again = history(fleet, "--cache", database)
    assert again.stderr == ""
    assert again.stdout == history(fleet, "--no-cache").stdout
    assert "999.0" not in again.stdout


def test_every_fleet_command_says_the_same_with_and_without_the_cache(fleet, tmp_path,
                                                                      monkeypatch):
    """Cold, warm, and a week later (the walk goes on from the one kept)."""
    database = tmp_path / "cache.sqlite3"
    weeks = sorted(fleet.iterdir())
    scontrol = tmp_path / "bin" / "scontrol"
    scontrol.parent.mkdir()
    scontrol.write_text("#!/bin/sh\n[ \"$1\" = show ] && exit 0\nexit 1\n")
    scontrol.chmod(0o755)
    monkeypatch.setenv("PATH", "%s:%s" % (scontrol.parent, os.environ["PATH"]))
    for count in (WEEKS - 1, WEEKS, WEEKS):
        given = weeks[:count]
        for command in (["history"], ["history", "--json"], ["history", "--csv"],
                        ["metrics", "--history"], ["drain"], ["html", "-o"]):
            outputs = []
            for option in (["--no-cache"], ["--cache", database]):
                page = tmp_path / ("page%d.html" % len(outputs))
                arguments = command + ([page] if command[0] == "html" else []) + option
                result = report(*(arguments + given))
                assert result.stderr == ""
                outputs.append((result.status, result.stdout,
                                page.read_bytes() if command[0] == "html" else b""))
            assert outputs[0] == outputs[1], (count, command)


def test_the_cache_lives_in_the_users_cache_folder(fleet, tmp_path):
    for environment, where in (({"XDG_CACHE_HOME": str(tmp_path / "xdg")}, tmp_path / "xdg"),
                               ({"HOME": str(tmp_path / "home"), "XDG_CACHE_HOME": ""},
                                tmp_path / "home" / ".cache")):
        result = subprocess.run(
            [str(COMMAND), "history", str(fleet)],
            env=dict(os.environ, **environment), capture_output=True, text=True, timeout=120)
        assert result.returncode == 0, result.stderr
        folder = where / "vellastron"
        assert (folder / "report.sqlite3").is_file()
        assert stat.S_IMODE(folder.stat().st_mode) == 0o700


def test_two_commands_at_once_share_a_cache(fleet, tmp_path):
    database = tmp_path / "cache.sqlite3"
    expected = history(fleet, "--no-cache").stdout
    command = [str(COMMAND), "history", "--json", "--cache",
               str(database), str(fleet)]
    for _ in range(2):   # an empty cache, then a full one
        started = [subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE, text=True) for _ in range(3)]
        for process in started:
            stdout, stderr = process.communicate(timeout=300)
            assert process.returncode == 0, stderr
            assert stderr == "" and stdout == expected


def read_only(folder):
    """A command that runs the tool with folder read only: a read-only bind
    mount in a private mount namespace as root (root writes anything
    else), its modes otherwise."""
    if os.geteuid() != 0:
        for path in [folder] + list(folder.iterdir()):
            path.chmod(stat.S_IMODE(path.stat().st_mode) & ~0o222)
        return []
    if not shutil.which("unshare"):
        pytest.skip("a read-only cache as root needs unshare")
    return ["unshare", "--mount", "--", "sh", "-c",
            'mount --bind "$0" "$0" && mount -o remount,bind,ro "$0" && exec "$@"', str(folder)]


def test_a_cache_that_cannot_be_used_is_one_line_and_the_same_output(fleet, tmp_path):
    expected = history(fleet, "--no-cache").stdout
    damaged = tmp_path / "damaged" / "cache.sqlite3"
    damaged.parent.mkdir()
    damaged.write_bytes(os.urandom(8192))
    locked_out = tmp_path / "folder-in-its-way"
    locked_out.mkdir()
    cases = [(damaged, [], ("file is not a database",)),
             (locked_out, [], ("unable to open database file",))]
    writable = tmp_path / "read-only" / "cache.sqlite3"
    writable.parent.mkdir()
    history(fleet, "--cache", writable)
    # SQLite's words depend on what it tries first: writing, or its shared
    # memory beside the file.
    cases.append((writable, read_only(writable.parent),
                  ("readonly database", "unable to open database file")))
    for path, wrapper, reasons in cases:
        finished = subprocess.run(
            wrapper + [str(COMMAND), "history", "--json",
                       "--cache", str(path), str(fleet)],
            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        assert finished.returncode == 0
        assert finished.stdout == expected
        (line,) = finished.stderr.splitlines()
        assert line.startswith("vellastron-report: cache %s not " % path), line
        assert any(reason in line for reason in reasons), line
        assert line.endswith("; reading the files directly"), line


def test_a_cache_locked_for_too_long_is_left_alone(fleet, tmp_path, monkeypatch, capsys):
    database = tmp_path / "cache.sqlite3"
    history(fleet, "--cache", database)
    expected = history(fleet, "--no-cache").stdout
    monkeypatch.setattr(cache, "LOCK_SECONDS", 0.1)
    holder = sqlite3.connect(database, isolation_level=None)
    try:
        holder.execute("PRAGMA journal_mode=DELETE")
        holder.execute("BEGIN EXCLUSIVE")
        assert cli.main(["history", "--json", "--cache", str(database), str(fleet)]) == 0
    finally:
        holder.close()
    out, err = capsys.readouterr()
    assert out == expected
    (line,) = err.splitlines()
    assert "database is locked" in line and line.endswith("reading the files directly")


def test_a_damaged_entry_is_read_again(fleet, tmp_path):
    database = tmp_path / "cache.sqlite3"
    history(fleet, "--cache", database)
    with sqlite3.connect(database) as connection:
        connection.execute("UPDATE files SET data=substr(data, 1, 20)")
        connection.execute("UPDATE walks SET data=substr(data, 1, 20)")
    result = history(fleet, "--cache", database)
    assert result.stderr == ""
    assert result.stdout == history(fleet, "--no-cache").stdout
