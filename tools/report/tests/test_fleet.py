"""Fleets of weekly runs written by the real benchmark under the real
launcher: one real root and twelve workers made up by the profiling library,
three per host, with scripted seconds and host names. The host node-04 is
20% slower than its peers in every run; each fleet's latest run adds one
fault. history, slow and compare are checked on them. One check of each
week: a drop in the latest check is suspect, since nothing confirms it yet
(test_verdicts.py has fleets where something does)."""

import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import (COMMAND, DATA, EPOCH, RESULTS_PREFIX, png_size, report,
                      simulated_workers, svg_root_and_texts)

SECONDS = (0.5, 1.0, 2.0)         # every worker's seconds per phase, unless changed
HOSTS = ("node-01", "node-02", "node-03", "node-04")
RANKS_PER_HOST = 3
ALWAYS_SLOW = "node-04"
PHASES = ("allocation_power", "low_speed", "high_speed")
WEEK = 7 * 24 * 3600

# Each run: its week, its hosts and how much longer (a factor on the
# seconds) some hosts, ranks or the whole job took in some phases.
RUNS = {
    "week1": dict(week=0),
    "week2": dict(week=1),
    # Rank 1 alone takes twice as long in the high speed phase; its host's
    # median is unchanged.
    "steady": dict(week=2, ranks={1: (2.0, (2,))}),
    # node-02 keeps 70% of its rate in the low speed phase only.
    "drop": dict(week=2, hosts_slower={"node-02": (1 / 0.7, (1,))}),
    # Every process, the root too, keeps 80% of its rate.
    "fleet": dict(week=2, everyone=1.25),
    # node-03 is gone, node-05 takes its ranks.
    "replaced": dict(week=2, hosts=("node-01", "node-02", "node-05", "node-04")),
}


def scaled(factor, phases=(0, 1, 2), base=SECONDS):
    return [seconds * factor if index in phases else seconds for index, seconds in enumerate(base)]


def run_settings(hosts=HOSTS, ranks=None, hosts_slower=None, everyone=1.0, week=0):
    slower = dict(hosts_slower or {}, **{ALWAYS_SLOW: (1.25, (0, 1, 2))})

    def seconds(host, rank):
        found = scaled(everyone)
        if host in slower:
            found = scaled(*slower[host], base=found)
        if rank in (ranks or {}):
            found = scaled(*ranks[rank], base=found)
        return found
    return simulated_workers(EPOCH + week * WEEK, hosts, RANKS_PER_HOST, seconds)


def root_clock(everyone=1.0, **_):
    return [reading for seconds in scaled(everyone) for reading in (0, seconds)]


@pytest.fixture(scope="module")
def runs(launcher, tmp_path_factory):
    """Each run's results file and console log, in a folder of its own."""
    made = {}
    for name, case in RUNS.items():
        directory = tmp_path_factory.mktemp(name)
        job = launcher.run(directory, 1, clocks={0: root_clock(**case)}, names={0: "node-00"},
                           extra=run_settings(**case))
        (made[name],) = job.results_files
        (directory / "console.log").write_text(job.console)
    return made


def fleet(tmp_path, runs, names, bad=False):
    """runs/WEEK-NAME/ folders holding a copy of each run's results file; with
    bad, the first half of week2's results file under a results file's name
    in week1's folder. The arguments of history: the latest folder first,
    then week1's folder, and week2 as its console log."""
    folders = []
    for name in names:
        folder = tmp_path / "runs" / ("%d-%s" % (RUNS[name]["week"], name))
        folder.mkdir(parents=True)
        shutil.copy(runs[name], folder)
        folders.append(folder)
    console = runs["week2"].parent / "console.log"
    if bad:
        lines = runs["week2"].read_text().splitlines(keepends=True)
        cut = folders[0] / runs["week1"].name.replace(".txt", " (2).txt")
        cut.write_text("".join(lines[:len(lines) // 2]))
    return [folders[-1], folders[0], console]


ALL = set(PHASES)
ALL_HOSTS = ("node-00",) + HOSTS

# fleet, latest run's faults: history's exit status and its suspect (host,
# phase) with their change; missing and new hosts; and what slow names in
# the latest run as (host, phase, ranks).
FLEETS = [
    pytest.param(["week1", "week2", "steady"], False, 0, {}, [], [],
                 {(ALWAYS_SLOW, phase, (10, 11, 12)) for phase in PHASES}
                 | {("node-01", "high_speed", (1,))}, ".png", id="host slow in every run"),
    pytest.param(["week1", "week2", "drop"], False, 0, {("node-02", "low_speed"): -30.0}, [], [],
                 {(ALWAYS_SLOW, phase, (10, 11, 12)) for phase in PHASES}
                 | {("node-02", "low_speed", (4, 5, 6))}, ".svg", id="one host drops 30%"),
    pytest.param(["week1", "week2", "fleet"], False, 0,
                 {(host, phase): -20.0 for host in ALL_HOSTS for phase in PHASES}, [], [],
                 {(ALWAYS_SLOW, phase, (10, 11, 12)) for phase in PHASES}, ".svg",
                 id="whole fleet drops 20%"),
    pytest.param(["week1", "week2", "replaced"], False, 0, {}, [], ["node-05"],
                 {(ALWAYS_SLOW, phase, (10, 11, 12)) for phase in PHASES}, None,
                 id="host absent from the latest check, within the spacing"),
    pytest.param(["week1", "week2", "replaced", "--missing-after", "5"], False, 0, {},
                 ["node-03"], ["node-05"],
                 {(ALWAYS_SLOW, phase, (10, 11, 12)) for phase in PHASES}, None,
                 id="host missing from the latest check"),
    pytest.param(["week1", "week2", "drop"], True, 2, {("node-02", "low_speed"): -30.0}, [], [],
                 None, ".png", id="bad file among good ones"),
]


@pytest.mark.parametrize("names, bad, status, suspect, missing, new, slow, chart", FLEETS)
def test_history_and_slow_on_a_fleet(runs, tmp_path, names, bad, status, suspect, missing,
                                     new, slow, chart):
    options = [name for name in names if name not in RUNS]
    names = [name for name in names if name in RUNS]
    arguments = fleet(tmp_path, runs, names, bad) + options
    result = report("history", "--json", *arguments)
    assert result.status == status, result.stderr
    if bad:
        (line,) = result.error_lines
        assert " (2).txt:" in line and "truncated" in line
    else:
        assert result.stderr == ""

    document = json.loads(result.stdout)
    assert [run["started"][:10] for run in document["runs"]] == [
        "2024-11-05", "2024-11-12", "2024-11-19"]
    assert document["runs"][1]["file"].endswith("console.log")
    found = {}
    for record in document["records"]:
        assert set(record) >= {"host", "phase", "latest", "reference", "change_percent",
                               "regressed", "runs"}
        found[record["host"], record["phase"]] = record
    assert {host for host, _ in found} == set(ALL_HOSTS) | set(new)
    assert not any(record["regressed"] for record in found.values())
    assert {key for key, record in found.items() if record["status"] == "suspect"} == set(suspect)
    for key, change in suspect.items():
        assert found[key]["change_percent"] == pytest.approx(change, abs=0.05)
        assert (found[key]["runs"], found[key]["checks"], found[key]["repeats"]) == (3, 2, 1)
        # Two earlier checks: the host's own noise of them is 0, as is the
        # fleet's typical noise (the scripted figures do not vary): the
        # band is the threshold.
        assert (found[key]["noise_source"], found[key]["noise_percent"],
                found[key]["band_percent"]) == ("host", 0, 10)
    # The host that is slow in every run is steady against its own past.
    if ALWAYS_SLOW not in {host for host, _ in suspect}:
        assert found[ALWAYS_SLOW, "low_speed"]["change_percent"] == pytest.approx(0, abs=0.01)
    for host in missing:
        assert found[host, "low_speed"]["status"] == "missing"
        assert found[host, "low_speed"]["latest"] is None
        assert found[host, "low_speed"]["last_check"] == "2024-11-12"
    if "replaced" in names and not missing:
        # Absent from this week's check only: judged on its own latest check.
        assert found["node-03", "low_speed"]["status"] == "ok"
        assert found["node-03", "low_speed"]["last_check"] == "2024-11-12"
    for host in new:
        assert found[host, "low_speed"]["status"] == "new"
        assert found[host, "low_speed"]["reference"] is None

    table = report("history", "--threshold", "10", *arguments)
    assert table.status == status
    rows = [line.split()[0] for line in table.stdout.splitlines()
            if line.split()[1:2] == ["SUSPECT"] and not line.startswith(" ")]
    assert sorted(rows) == sorted({host for host, _ in suspect})
    assert table.stdout.splitlines()[-1] == \
        "0 of %d hosts regressed, %d suspect; %d missing; %d new" % (
            5 - len(missing), len(rows), len(missing), len(new))
    for host, phase in suspect:
        assert re.search(r"^  %s  SUSPECT +%s  -\d+\.\d%% against its median of 2 checks, "
                         r"by its own figures \(band 10%%: threshold; noise 0\.0%%: its own over "
                         r"2 checks \(the fleet's typical: 0\.0%%\)\); below its band only "
                         r"in this check: run it again$" % (host, phase.replace("_", " ")),
                         table.stdout, re.M), table.stdout
    if missing:
        assert "missing from the latest check:\n  node-03 (last checked 2024-11-12)" \
            in table.stdout
        assert "new in the latest check:\n  node-05\n" in table.stdout

    if slow is not None:
        verdict = report("slow", "--json", runs[names[-1]])
        assert verdict.status == 3
        named = {(record["host"], record["phase"], tuple(record["ranks"]))
                 for record in json.loads(verdict.stdout)}
        assert named == slow

    if chart:
        image = tmp_path / ("heat" + chart)
        drawn = report("history", *arguments, "--plot", image)
        assert drawn.status == status
        if chart == ".png":
            width, height = png_size(image.read_bytes())
            assert width == 1300 and height >= 400
        else:
            _, texts = svg_root_and_texts(image)
            for name in ("allocation power", "low speed", "high speed"):
                count = len([key for key in suspect if key[1] == name.replace(" ", "_")])
                assert "%s: 0 regressed, %d suspect" % (name, count) in texts
            assert "node-02" in texts


def test_history_refuses_a_folder_without_results_and_a_run_without_a_date(runs, tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    undated = tmp_path / "renamed.txt"
    shutil.copy(runs["drop"], undated)
    result = report("history", runs["week1"], runs["week2"], runs["drop"], empty, undated)
    assert result.status == 2
    assert len(result.error_lines) == 2
    assert "no results files" in result.error_lines[0]
    assert "no start time" in result.error_lines[1]
    assert "node-02" in [line.split()[0] for line in result.stdout.splitlines()
                         if line.split()[1:2] == ["SUSPECT"]]


@pytest.mark.parametrize("threshold, status", [(None, 0), ("25", 3), ("35", 0)])
def test_compare_exits_3_when_a_host_dropped_more_than_the_threshold(runs, threshold, status):
    arguments = ["compare", runs["week2"], runs["drop"]]
    result = report(*arguments + (["--threshold", threshold] if threshold else []))
    assert result.status == status, result.stderr
    assert "-30.0%" in result.stdout


def test_slow_text_names_slow_hosts_and_counts_the_healthy(runs):
    result = report("slow", runs["steady"])
    assert result.status == 3
    lines = result.stdout.splitlines()
    assert lines[-1] == "  1 host slow, 1 other host with a slow worker, 2 hosts healthy"
    assert [line.split()[:2] for line in lines if re.search(r"\d% below +median", line)] == [
        ["node-01", "(rank"], ["node-04", "allocation"], ["low", "speed"], ["high", "speed"]]
    workers = report("slow", "--workers", runs["steady"])
    assert workers.stdout.startswith(result.stdout.rstrip("\n"))
    assert len([line for line in workers.stdout.splitlines()
                if line.strip().startswith("rank ")]) == 3 * 3 + 1


# --- folders: what history cannot read, and the heat map's columns ---------------

GOOD = DATA / "four-processes.txt"


def results_name(day, time="09.41.07", root="node-00"):
    """The name of root's results file of a run started on day (of November
    2024) at time."""
    return "%s%s @ local date 2024.11.%02d time %s.txt" % (RESULTS_PREFIX, root, day, time)


def dated(folder, day, time="09.41.07", content=None, root="node-00"):
    """A copy of the benchmark's results file (or content) in folder, named as
    if root had started it on day at time."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / results_name(day, time, root)).write_bytes(GOOD.read_bytes() if content is None
                                                         else content)


def without_reading_rights(command):
    """command run so that a folder of mode 000 cannot be read: as it is for
    a user, and for root without the capabilities that override the mode."""
    if os.geteuid() != 0:
        return command
    capabilities = "-dac_override,-dac_read_search"
    return ["setpriv", "--inh-caps=" + capabilities, "--bounding-set=" + capabilities] + command


def make_fifo(runs):
    os.mkfifo(runs / "week3" / results_name(19, "10.00.00"))


def make_unreadable(runs):
    # The latest week cannot be listed: without a word, week 2 would pass
    # for the latest run.
    (runs / "week3").chmod(0)


FOLDER_FAULTS = [
    pytest.param(make_fifo, 3, "week3/" + RESULTS_PREFIX + "node-00 @ local date 2024.11.19 "
                 "time 10.00.00.txt: not a regular file (a FIFO): left out",
                 id="a FIFO named like a results file"),
    pytest.param(make_unreadable, 2, "week3: cannot read this folder: Permission denied",
                 id="a folder that cannot be read"),
]


@pytest.mark.parametrize("fault, runs, message", FOLDER_FAULTS)
def test_history_names_what_it_cannot_read_in_a_folder(tmp_path, fault, runs, message):
    folder = tmp_path / "runs"
    for week in (1, 2, 3):
        dated(folder / ("week%d" % week), 5 + 7 * (week - 1))
    fault(folder)
    try:
        finished = subprocess.run(without_reading_rights([str(COMMAND), "history", str(folder)]),
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=60)
    finally:
        (folder / "week3").chmod(0o755)
    assert finished.returncode == 2, finished.stderr
    assert finished.stderr.splitlines() == ["vellastron-report: %s/%s" % (folder, message)]
    latest = 19 if runs == 3 else 12
    assert finished.stdout.startswith(
        "history of 3 hosts over %d checks (%d runs from 1 root), 2024-11-05 to 2024-11-%s; "
        "the fleet's latest check: 2024-11-%s, 1 run:" % (runs, runs, latest, latest))


def one_process():
    lines = GOOD.read_text().split("\n")[:20]
    lines[2] = "Thread(s): 1"
    return ("\n".join(lines) + "\n").encode()


# (runs as (day, time, one process, root), the heat map's column labels, its
# title). The runs of one day are one check of the fleet, one column,
# whichever roots wrote them.
HEAT_MAP_COLUMNS = [
    pytest.param([(5, "09.41.07", False, "node-00"), (12, "09.41.07", False, "node-00"),
                  (19, "09.41.07", False, "node-00")],
                 ["2024-11-05", "2024-11-12", "2024-11-19"], "3 hosts, 3 checks",
                 id="one run a day"),
    pytest.param([(5, "09.41.07", True, "node-00"), (5, "13.00.00", True, "node-01"),
                  (5, "13.00.30", True, "node-02"), (5, "13.05.00", True, "node-00"),
                  (12, "09.00.00", True, "node-00")],
                 ["2024-11-05", "2024-11-12"], "3 hosts, 2 checks",
                 id="runs of other roots on the same day"),
    pytest.param([(5, "09.41.07", True, "node-00")], ["2024-11-05"], "1 host, 1 check",
                 id="one run"),
]


@pytest.mark.parametrize("made, labels, title", HEAT_MAP_COLUMNS)
def test_heat_map_tells_every_check_apart(tmp_path, made, labels, title):
    for day, time, alone, root in made:
        dated(tmp_path / "runs", day, time, one_process() if alone else None, root)
    chart = tmp_path / "heat.svg"
    result = report("history", tmp_path / "runs", "--plot", chart)
    assert result.status == 0, result.stderr
    _, texts = svg_root_and_texts(chart)
    # One set of column labels under each phase's panel.
    assert [text for text in texts if text.startswith("2024-")] == labels * 3
    assert any(text.startswith(title + ", latest ") for text in texts), texts
