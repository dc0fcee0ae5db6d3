"""The run's context record and the metrics command, on real jobs: the record
that scripts/context.py and scripts/run.sh write, what show makes of it, and
OpenMetrics output that promtool accepts."""

import json
import os
import pathlib
import re
import shutil
import subprocess

import pytest

from conftest import EPOCH, FOUR_PROCESSES, HERE, records, report

PROJECT = HERE.parents[2]
CONTEXT_SCRIPT = PROJECT / "scripts" / "context.py"
# Label values that the format must escape, and one it must carry as UTF-8.
AWKWARD_NAMES = {0: "node-00", 1: 'rack "7" \\ left', 2: "n\u0153ud-\u00df"}


def required(tool):
    path = shutil.which(tool)
    if path is None:
        if os.environ.get("CI") == "true":
            pytest.fail("%s is not installed (scripts/test.sh installs it)" % tool)
        pytest.skip("%s is not installed" % tool)
    return path


def record_context(job, directory, launcher_command=("mpirun",)):
    log = pathlib.Path(directory) / "console.log"
    log.write_text(job.console)
    finished = subprocess.run(["python3", str(CONTEXT_SCRIPT), "record", "--console-log",
                               str(log), "--"] + list(launcher_command),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=120)
    assert finished.returncode == 0, finished.stderr
    return pathlib.Path(str(job.results_files[0]) + ".context.json")


def thp_file_mode(setting):
    path = pathlib.Path("/sys/kernel/mm/transparent_hugepage") / setting
    if not path.exists():
        return None
    return re.search(r"\[([^\]]*)\]", path.read_text()).group(1)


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


@pytest.mark.parametrize("content, message", [
    (None, None),
    (b"{\"format\": 1, \"root\": ", "damaged context record"),
    (b"[1, 2]", "not a JSON object"),
    (b"{\"format\": 7}", "unknown format 7"),
    (b"\xff\xfe{}", "damaged context record"),
])
def test_missing_or_damaged_record_keeps_the_run(plain_run, tmp_path, content, message):
    results = tmp_path / plain_run.name
    shutil.copyfile(plain_run, results)
    if content is not None:
        pathlib.Path(str(results) + ".context.json").write_bytes(content)
    for command in (["show"], ["show", "--json"], ["metrics"]):
        result = report(*command, results)
        assert result.status == 0, (command, result.stderr)
        if message is None:
            assert result.stderr == ""
        else:
            assert len(result.error_lines) == 1 and message in result.stderr, result.stderr
    assert records(results)[0]["context"] is None


def sample_lines(text):
    """{(name, {label: value}): value} of the samples of an exposition."""
    samples = {}
    label = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        match = re.fullmatch(r"(\w+)\{(.*)\} (\S+)", line)
        assert match, line
        labels = {name: re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)),
                               value) for name, value in label.findall(match.group(2))}
        samples[(match.group(1), tuple(sorted(labels.items())))] = float(match.group(3))
    return samples


def test_metrics_pass_promtool_with_awkward_host_names(awkward_run):
    promtool = required("promtool")
    job, _ = awkward_run
    result = report("metrics", job.results_files[0])
    assert result.status == 0, result.stderr
    assert result.stdout.endswith("# EOF\n")
    checked = subprocess.run([promtool, "check", "metrics"], input=result.stdout.encode(),
                             capture_output=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr

    shown = records(job.results_files[0])[0]
    samples = sample_lines(result.stdout)
    for phase, figures in shown["phases"].items():
        for worker in figures["workers"]:
            labels = (("host", worker["host"]), ("phase", phase), ("rank", str(worker["rank"])),
                      ("root", AWKWARD_NAMES[0]), ("started", shown["started"]))
            assert samples[("vellastron_worker_rate_millions_per_second", labels)] == \
                worker["millions_per_sec"]
    start = [value for (name, _), value in samples.items()
             if name == "vellastron_run_start_timestamp_seconds"]
    assert start == [EPOCH]


def test_metrics_latest_keeps_the_newest_run_of_each_root(launcher, tmp_path):
    files = []
    for offset in (0, 7 * 86400):
        job = launcher.run(tmp_path, 2, extra={"VELLASTRON_TEST_EPOCH": EPOCH + offset})
        files += job.results_files
    everything = report("metrics", *files)
    latest = report("metrics", "--latest", *files)
    assert everything.status == latest.status == 0
    starts = [sorted(re.findall(r'vellastron_run_start_timestamp_seconds\{[^}]*\} (\S+)',
                                result.stdout)) for result in (everything, latest)]
    assert starts == [sorted([repr(float(EPOCH)), repr(float(EPOCH + 7 * 86400))]),
                      [repr(float(EPOCH + 7 * 86400))]]


@pytest.mark.parametrize("arguments, environment, runs", [
    ([], {}, 1),
    (["--repeat", "2"], {}, 2),
    ([], {"VELLASTRON_REPEATS": "2"}, 2),
])
def test_run_script_leaves_results_file_and_its_record(tmp_path, arguments, environment, runs):
    if os.environ.get("VELLASTRON_MPI_FLAVOUR") != "openmpi":
        pytest.skip("scripts/run.sh runs Open MPI's build")
    finished = subprocess.run(["timeout", "600", str(PROJECT / "scripts" / "run.sh")]
                              + arguments + ["2"], cwd=tmp_path, stdin=subprocess.DEVNULL,
                              capture_output=True, text=True,
                              env=dict(os.environ, **environment))
    assert finished.returncode == 0, finished.stderr
    results = sorted(path for path in tmp_path.iterdir() if path.name.endswith(".txt"))
    assert len(results) == runs
    for path in results:
        record = json.loads(pathlib.Path(str(path) + ".context.json").read_text())
        assert record["results_file"] == path.name
        assert record["root"]["kernel_release"] == os.uname().release
        assert record["root"]["transparent_huge_pages_enabled"] == thp_file_mode("enabled")
        assert record["mpi"]["implementation"] == "Open MPI"
        assert record["launcher_command"][-1].endswith("vellastron-memory")
    # The runs of one day are the repeats of one check.
    history = json.loads(report("history", "--json", tmp_path).stdout)
    assert [check["repeats"] for check in history["checks"]] == [runs]


@pytest.mark.parametrize("arguments", [["--repeat", "0"], ["--repeat", "x", "2"], ["2", "3"]])
def test_run_script_refuses_a_bad_repeat_count(tmp_path, arguments):
    finished = subprocess.run(["timeout", "60", str(PROJECT / "scripts" / "run.sh")] + arguments,
                              cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True)
    assert finished.returncode == 2
    assert "usage:" in finished.stderr and "--repeat R" in finished.stderr
    assert list(tmp_path.iterdir()) == []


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
