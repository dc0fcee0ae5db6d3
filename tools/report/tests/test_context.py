"""The run's context record, on real jobs: the record that scripts/context.py
writes, what show and history make of it, a damaged or misplaced record, and
where the collector writes."""

import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import (FOUR_PROCESSES, HERE, RESULTS_PREFIX, records, report, started, weekly_runs,
                      with_record)
from vellastron_testing import thp_file_mode

PROJECT = HERE.parents[2]
CONTEXT_SCRIPT = PROJECT / "scripts" / "context.py"
# Label values that the format must escape, and one it must carry as UTF-8.
AWKWARD_NAMES = {0: "node-00", 1: 'rack "7" \\ left', 2: "n\u0153ud-\u00df"}


def record_context(job, directory, launcher_command=("mpirun",)):
    log = pathlib.Path(directory) / "console.log"
    log.write_text(job.console)
    finished = subprocess.run(["python3", str(CONTEXT_SCRIPT), "record", "--console-log",
                               str(log), "--"] + list(launcher_command),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
    assert finished.returncode == 0, finished.stderr
    return pathlib.Path(str(job.results_files[0]) + ".context.json")


@pytest.fixture(scope="module")
def awkward_run(launcher, tmp_path_factory):
    directory = tmp_path_factory.mktemp("awkward")
    job = launcher.run(directory, 3, names=AWKWARD_NAMES)
    assert len(job.results_files) == 1
    return job, directory


def test_record_beside_results_file_shows_under_the_table(awkward_run, launcher):
    job, directory = awkward_run
    path = record_context(job, directory, [launcher.mpiexec, "-np", "3", launcher.binary])
    record = json.loads(path.read_text())
    assert record["format"] == 1
    assert record["results_file"] == job.results_files[0].name
    assert record["mpi"]["implementation"] == {"openmpi": "Open MPI",
                                               "mpich": "MPICH"}[launcher.flavour]
    assert record["root"]["kernel_release"] == os.uname().release
    assert record["root"]["transparent_huge_pages_enabled"] == thp_file_mode("enabled")
    assert record["root"]["transparent_huge_pages_defrag"] == thp_file_mode("defrag")
    assert [(host["host"], host["ranks"]) for host in record["hosts"]] == [
        (AWKWARD_NAMES[0], [0]), (AWKWARD_NAMES[1], [1]), (AWKWARD_NAMES[2], [2])]

    shown = report("show", job.results_files[0])
    assert shown.status == 0 and shown.stderr == ""
    assert "Context (%s.context.json):" % job.results_files[0].name in shown.stdout
    assert "kernel %s" % os.uname().release in shown.stdout
    assert records(job.results_files[0])[0]["context"] == record


@pytest.fixture(scope="module")
def plain_run(launcher, tmp_path_factory):
    job = launcher.run(tmp_path_factory.mktemp("plain"), 2, clocks=FOUR_PROCESSES["clocks"])
    return job.results_files[0]


# A context record that is a FIFO: read, it would wait for a writer for ever.
FIFO = "FIFO"


def record_of(**fields):
    return json.dumps(dict({"format": 1}, **fields)).encode()


@pytest.mark.parametrize("content, message", [
    pytest.param(None, None, id="none"),
    pytest.param(b"{\"format\": 1, \"root\": ", "damaged context record", id="cut"),
    pytest.param(b"[1, 2]", "not a JSON object", id="a list"),
    pytest.param(b"{\"format\": 7}", "unknown format 7", id="format 7"),
    pytest.param(b"{\"format\": true}", "unknown format true", id="format true"),
    pytest.param(b"{\"format\": 1.0}", "unknown format 1.0", id="format 1.0"),
    pytest.param(b"\xff\xfe{}", "damaged context record", id="not UTF-8"),
    pytest.param(b"[" * 100000 + b"]" * 100000,
                 "damaged context record: nested more than 32 levels deep",
                 id="nested 100000 levels"),
    pytest.param(b"{\"format\": 1, \"root\": {\"notes\": " + b"[" * 500 + b"]" * 500 + b"}}",
                 "damaged context record: nested more than 32 levels deep",
                 id="nested 500 levels"),
    pytest.param(b"{\"format\": 1, \"root\": {\"memory_bytes\": NaN}}",
                 "damaged context record: NaN is not a JSON number", id="NaN"),
    pytest.param(b"{\"format\": 1, \"root\": {\"logical_cpus\": -Infinity}}",
                 "damaged context record: -Infinity is not a JSON number", id="Infinity"),
    pytest.param(b"{\"format\": 1, \"root\": {\"logical_cpus\": 1e999}}",
                 "damaged context record: 1e999 is beyond", id="a number beyond a double"),
    pytest.param(b"{\"format\": 1, \"root\": {\"host\": \"\\ud800\"}}",
                 "damaged context record: a text that is not Unicode", id="a lone surrogate"),
    pytest.param(record_of(hosts=5), "damaged context record: \"hosts\" is not a list",
                 id="hosts 5"),
    pytest.param(record_of(launcher_command=5),
                 "damaged context record: \"launcher_command\" is not a list",
                 id="launcher_command 5"),
    pytest.param(record_of(hosts=[{"host": "node-00", "ranks": 5, "facts": {}}]),
                 "damaged context record: \"hosts\": \"ranks\" is not a list of ranks",
                 id="ranks 5"),
    pytest.param(record_of(mpi="Open MPI"), "damaged context record: \"mpi\" is not an object",
                 id="mpi a text"),
    pytest.param(FIFO, "context record not read: not a regular file (a FIFO)", id="a FIFO"),
])
def test_missing_or_damaged_record_keeps_the_run(plain_run, tmp_path, content, message):
    """Every command reads the record; a damaged one is one line on standard
    error, and the run is still used with the status it has without it."""
    results = tmp_path / plain_run.name
    shutil.copyfile(plain_run, results)
    record = pathlib.Path(str(results) + ".context.json")
    if content is FIFO:
        os.mkfifo(record)
    elif content is not None:
        record.write_bytes(content)
    chart = tmp_path / "chart.svg"
    for command in (["show"], ["show", "--json"], ["show", "--csv"], ["slow"], ["slow", "--json"],
                    ["compare", results], ["history"], ["history", "--json"],
                    ["history", "--csv"], ["metrics"], ["plot", "-o", chart]):
        result = report(*command, results, timeout=60)
        assert result.status == 0, (command, result.stderr)
        if message is None:
            assert result.stderr == ""
        else:
            # compare reads the run twice.
            assert len(result.error_lines) == (2 if command[0] == "compare" else 1), result.stderr
            for line in result.error_lines:
                assert line.startswith("vellastron-report: %s.context.json: " % results), line
                assert message in line, line
        assert result.stdout or command[0] == "plot"
    assert records(results)[0]["context"] is None


# --- a context record among the inputs ---------------------------------------------

# (command, inputs as indices into the weeks, "+" for the record too, or
# "record" for the record alone; the weeks whose runs it reads)
RECORDS_GIVEN = [
    (["show", "--json"], [(0, "+")], [0]),
    (["show", "--json"], [(0, "record")], [0]),
    (["show", "--json"], [(0, "record"), (0, "+"), (1, "+"), (2, "record")], [0, 1, 2]),
    (["history", "--json"], [(0, "+"), (1, "+"), (2, "record")], [0, 1, 2]),
    (["compare"], [(0, "record"), (0, "")], [0, 0]),
    # What runs/*/results_* gives.
    (["metrics", "--latest"], [(0, "+"), (1, "+"), (2, "+")], [2]),
]


@pytest.mark.parametrize("command, given, read", RECORDS_GIVEN,
                         ids=["a pair", "a record alone", "pairs and a record alone",
                              "history", "compare a record with its run", "metrics"])
def test_a_context_record_given_is_read_with_its_results_file(tmp_path, command, given, read):
    weeks = weekly_runs(tmp_path)
    inputs = []
    for index, what in given:
        inputs += {"": [weeks[index]], "+": [weeks[index], with_record(weeks[index])],
                   "record": [with_record(weeks[index])]}[what]
    result = report(*command, *inputs)
    assert (result.status, result.stderr) == (0, "")
    if command[0] == "compare":
        assert "root baseline (node-00 -> node-00)" in result.stdout
        return
    if command[0] == "metrics":
        # --latest: the run's start is the gauge's value, the root its label.
        assert re.findall(r'run_start_timestamp_seconds\{root="node-00"\} (\S+)',
                          result.stdout) == [started(5 + 7 * index) for index in read]
        return
    document = json.loads(result.stdout)
    runs = document["runs"] if command[0] == "history" else document
    assert [run["file"] for run in runs] == [str(weeks[index]) for index in read]
    if command[0] == "show":
        assert [run["context"]["root"]["kernel_release"] for run in runs] == [
            "6.%d" % index for index in read]


def test_a_context_record_without_its_results_file_is_one_line(tmp_path):
    weeks = weekly_runs(tmp_path, 1)
    lone = tmp_path / "lone.txt.context.json"
    shutil.copyfile(with_record(weeks[0]), lone)
    result = report("show", weeks[0], lone)
    assert result.status == 2
    assert result.error_lines == ["vellastron-report: %s: a context record whose results file "
                                  "is not there (%s)" % (lone, tmp_path / "lone.txt")]
    assert result.stdout.startswith(str(weeks[0]))


def test_history_names_a_context_change_beside_its_host(launcher, tmp_path):
    """Three weekly runs of a fleet, each with the facts of every host in its
    record; in the latest, node-02's transparent huge pages went from madvise
    to never. history shows that beside node-02 and nowhere else."""
    from test_fleet import HOSTS, root_clock, run_settings

    local = json.loads(subprocess.run(["python3", str(CONTEXT_SCRIPT), "facts"],
                                      capture_output=True, text=True, check=True,
                                      timeout=60).stdout)
    folders = []
    for week in range(3):
        directory = tmp_path / ("week%d" % week)
        directory.mkdir()
        job = launcher.run(directory, 1, clocks={0: root_clock()}, names={0: "node-00"},
                           extra=run_settings(week=week))
        facts = tmp_path / ("facts%d" % week)
        facts.mkdir()
        for host in ("node-00",) + HOSTS:
            mode = "never" if (host, week) == ("node-02", 2) else "madvise"
            (facts / (host + ".json")).write_text(json.dumps(
                dict(local, host=host, transparent_huge_pages_enabled=mode)))
        log = directory / "console.log"
        log.write_text(job.console)
        subprocess.run(["python3", str(CONTEXT_SCRIPT), "record", "--console-log", str(log),
                        "--facts-dir", str(facts), "--", launcher.mpiexec],
                       check=True, stdin=subprocess.DEVNULL, timeout=120)
        folders.append(directory)

    shown = report("history", *folders)
    assert shown.status == 0, shown.stderr
    change = "transparent huge pages: madvise \u2192 never"
    marked = [line.split()[0] for line in shown.stdout.splitlines() if change in line]
    assert marked == ["node-02"], shown.stdout

    listed = report("history", "--json", *folders)
    changes = {record["host"]: record["context_changes"]
               for record in json.loads(listed.stdout)["records"]}
    assert changes.pop("node-02") == [{"fact": "transparent_huge_pages_enabled",
                                       "name": "transparent huge pages",
                                       "before": "madvise", "after": "never"}]
    assert all(found == [] for found in changes.values()), changes


# --- what the collector writes, and where ------------------------------------------
def collector(argv, planted_link=None, victim=None):
    """context.py with argv; with planted_link, a co-user's link to victim
    first sits at the name planted_link.PID.tmp of the collector's own
    process id (exec keeps the shell's)."""
    script = 'exec python3 "$@"'
    if planted_link is not None:
        script = 'ln -s "$VICTIM" "$TARGET.$$.tmp" && ' + script
    return subprocess.run(["sh", "-c", script, "sh", str(CONTEXT_SCRIPT)] + [str(a) for a in argv],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120,
                          env=dict(os.environ, VICTIM=str(victim), TARGET=str(planted_link)))


@pytest.fixture(scope="module")
def two_runs(launcher, tmp_path_factory):
    """Another run's results file with its record in a folder, and a run
    launched in a subfolder whose name is that file's name, a line break
    and more: its closing line names a path that breaks in two, the first
    line of which is the other run's file."""
    top = tmp_path_factory.mktemp("runs")
    other = launcher.run(top, 2).results_files[0]
    pathlib.Path(str(other) + ".context.json").write_text("the other run's record\n")
    folder = top / (other.name + "\nof this run")
    folder.mkdir()
    job = launcher.run(folder, 2, clocks=FOUR_PROCESSES["clocks"])
    assert len(job.results_files) == 1 and "\n" in str(job.results_files[0])
    return top, other, job


# name, the path the closing line gives instead of the job's own (None: its own)
NAMED_FILES = [
    ("folder with a line break", None),
    ("another run's results file", "other"),
    ("a results file that is gone", "gone"),
    ("a file that is no results file", "victim"),
]


@pytest.mark.parametrize("name,named", NAMED_FILES, ids=[case[0] for case in NAMED_FILES])
def test_record_only_beside_the_results_file_of_this_job(two_runs, tmp_path, name, named):
    top, other, job = two_runs
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    own = job.results_files[0]
    paths = {None: own, "other": other, "victim": victim,
             "gone": own.with_name(own.name.replace(".txt", " (9).txt"))}
    log = tmp_path / "console.log"
    log.write_text(job.console.replace(str(own), str(paths[named])))
    before = sorted(top.rglob("*"))
    finished = collector(["record", "--console-log", log, "--", "mpirun"])

    assert pathlib.Path(str(other) + ".context.json").read_text() == "the other run's record\n"
    assert victim.read_text() == "precious\n"
    record = pathlib.Path(str(own) + ".context.json")
    if named is None:
        assert finished.returncode == 0, finished.stderr
        assert json.loads(record.read_text())["results_file"] == own.name
        assert sorted(top.rglob("*")) == sorted(before + [record])
    else:
        assert finished.returncode == 1
        assert finished.stderr.startswith("context.py: no context record: ")
        assert finished.stderr.count("\n") == 1, finished.stderr
        assert sorted(top.rglob("*")) == before
        assert sorted(tmp_path.iterdir()) == sorted([log, victim])


@pytest.mark.parametrize("command", ["record", "facts"])
def test_collector_never_writes_through_a_planted_link(launcher, tmp_path, command):
    victim = tmp_path / "victim"
    victim.write_text("precious\n")
    if command == "record":
        run_folder = tmp_path / "run"
        run_folder.mkdir()
        job = launcher.run(run_folder, 2, clocks=FOUR_PROCESSES["clocks"])
        log = tmp_path / "console.log"
        log.write_text(job.console)
        target = pathlib.Path(str(job.results_files[0]) + ".context.json")
        argv = ["record", "--console-log", log, "--", "mpirun"]
    else:
        run_folder = tmp_path / "facts"
        run_folder.mkdir()
        target = run_folder / (json.loads(collector(["facts"]).stdout)["host"] + ".json")
        argv = ["facts", "--output-dir", run_folder]
    finished = collector(argv, planted_link=target, victim=victim)

    assert finished.returncode == 0, finished.stderr
    assert victim.read_text() == "precious\n"
    assert not target.is_symlink() and json.loads(target.read_text())
    assert oct(target.stat().st_mode & 0o777) == oct(0o666 & ~current_umask())
    # Nothing but the record and the planted link is left in the folder.
    left = [p.name for p in run_folder.iterdir() if p != target and not p.is_symlink()
            and not p.name.startswith(RESULTS_PREFIX)]
    assert left == []


def current_umask():
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_facts_refuse_a_planted_folder(tmp_path):
    victim = tmp_path / "victim"
    victim.mkdir()
    planted = tmp_path / ".vellastron-facts-7"
    planted.symlink_to(victim)
    finished = collector(["facts", "--output-dir", planted])
    assert finished.returncode == 1
    assert finished.stderr.startswith("context.py: no facts written: ")
    assert list(victim.iterdir()) == []


# --- the CPU model, whatever the platform's /proc/cpuinfo gives -------------------

def context_script():
    """scripts/context.py as a module."""
    import importlib.util
    found = importlib.util.spec_from_file_location("context_script", CONTEXT_SCRIPT)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


ARM_CORE = "processor\t: %d\nBogoMIPS\t: 50.00\nCPU implementer\t: %s\nCPU architecture: 8\n" \
    "CPU variant\t: 0x3\nCPU part\t: %s\nCPU revision\t: 1\n\n"


@pytest.mark.parametrize("cpuinfo, model", [
    ("processor\t: 0\nvendor_id\t: AuthenticAMD\nmodel name\t: AMD EPYC 7302 16-Core "
     "Processor\n\nprocessor\t: 1\nmodel name\t: AMD EPYC 7302 16-Core Processor\n",
     "AMD EPYC 7302 16-Core Processor"),
    # Arm: no model name, the implementer and part numbers name the core.
    ("".join(ARM_CORE % (index, "0x41", "0xd0c") for index in range(4)), "ARM Neoverse-N1"),
    (ARM_CORE % (0, "0x41", "0xd40"), "ARM Neoverse-V1"),
    (ARM_CORE % (0, "0xc0", "0xac3"), "Ampere Ampere-1"),
    # Two kinds of core in one machine; a part not in the table keeps its numbers.
    (ARM_CORE % (0, "0x41", "0xd0b") + ARM_CORE % (1, "0x41", "0xd05"),
     "ARM Cortex-A76 + ARM Cortex-A55"),
    (ARM_CORE % (0, "0x41", "0xfff"), "ARM part 0xfff"),
    (ARM_CORE % (0, "0x99", "0x001"), "Arm implementer 0x99 part 0x001"),
    # POWER: the cpu line.
    ("processor\t: 0\ncpu\t\t: POWER9 (raw), altivec supported\nclock\t\t: 3800.000000MHz\n",
     "POWER9 (raw), altivec supported"),
    ("processor\t: 0\nBogoMIPS\t: 50.00\n", None),
])
def test_the_cpu_model_tells_every_kind_of_cpu_apart(cpuinfo, model):
    assert context_script().cpu_model_of(cpuinfo) == model
