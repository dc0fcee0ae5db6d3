"""history's and slow's verdicts on fleets written by the real benchmark under
the real launcher: one real root (node-00) and eight workers made up by the
profiling library, two per host, whose seconds are scripted per run. Every
host varies a little from week to week and node-04 a lot; each fleet adds
one fault (or none) to its last weeks. The jobs are made once and their
results files copied into each fleet's folder."""

import json
import re
import shutil
import subprocess

import pytest

from conftest import EPOCH, HERE, report, simulated_workers
from vellastron_report import rule

PROJECT = HERE.parents[2]
CONTEXT_SCRIPT = PROJECT / "scripts" / "context.py"
SECONDS = (0.5, 1.0, 2.0)
HOSTS = ("node-01", "node-02", "node-03", "node-04")
RANKS_PER_HOST = 2
WEEK = 7 * 24 * 3600
HOUR = 3600
# Each host's seconds in week 0, 1, ... as a factor: a few percent of noise,
# and much more on node-04.
NOISE = {"node-01": (1.00, 1.02, 0.98, 1.01, 0.99, 1.02),
         "node-02": (1.01, 0.99, 1.00, 1.02, 0.98, 1.00),
         "node-03": (0.98, 1.00, 1.02, 0.99, 1.01, 0.99),
         "node-04": (1.00, 1.20, 0.85, 1.15, 0.90, 1.10)}
LOW_SPEED = 1

# Each job: its week, the hour of its repeat, and which hosts took longer by
# which factor in which phases, on top of their noise.
JOBS = dict({"w%d" % week: dict(week=week) for week in range(6)},
            # node-02 keeps 60% of its rate in every phase, in one run.
            bad5=dict(week=5, slower={"node-02": (1 / 0.6, (0, 1, 2))}),
            # node-02 keeps 70% of its rate in the low speed phase.
            drop4=dict(week=4, slower={"node-02": (1 / 0.7, (LOW_SPEED,))}),
            drop5=dict(week=5, slower={"node-02": (1 / 0.7, (LOW_SPEED,))}),
            **{"drop5%s" % repeat: dict(week=5, hour=hour,
                                        slower={"node-02": (1 / 0.7, (LOW_SPEED,))})
               for repeat, hour in (("a", 0), ("b", 1), ("c", 2))},
            # Two more repeats of week 5, the second with a bad run of node-02.
            w5b=dict(week=5, hour=1),
            bad5c=dict(week=5, hour=2, slower={"node-02": (1 / 0.6, (0, 1, 2))}),
            # node-04, the noisy host, keeps 80% of its rate everywhere.
            noisy4=dict(week=4, slower={"node-04": (1.25, (0, 1, 2))}),
            noisy5=dict(week=5, slower={"node-04": (1.25, (0, 1, 2))}))

EARLIER = ["w0", "w1", "w2", "w3"]
# fleet: its jobs; history's exit status; each host's expected status (the
# others are ok); node-02's low speed record's expected fields; what its
# reason says.
FLEETS = [
    pytest.param(EARLIER + ["w4", "w5"], 0, {}, dict(checks=5, repeats=1, runs=6), None,
                 id="steady noisy fleet"),
    pytest.param(EARLIER + ["w4", "bad5"], 0, {"node-02": "suspect"},
                 dict(checks=5, repeats=1, repeats_below=1, band_percent=10,
                      band_source="threshold"),
                 r"^-40\.\d% against its median of 5 checks, by its own figures \(band 10%: "
                 r"threshold; noise \d\.\d%(: its own \d\.\d% over 5 checks, leaning on the "
                 r"fleet's typical \d\.\d%)?\); below its band only in this check: run it "
                 r"again$", id="single bad run"),
    pytest.param(EARLIER + ["drop4", "drop5"], 3, {"node-02": "regressed"},
                 dict(checks=4, repeats=1, runs=6, regressed=True),
                 r"^-(29|30)\.\d% against its median of 4 checks, by its own figures \(.*\); "
                 r"confirmed: below its band since 2024-12-03 \(2 checks\)$",
                 id="drop confirmed by the next check"),
    pytest.param(EARLIER + ["w4", "drop5a", "drop5b", "drop5c"], 3, {"node-02": "regressed"},
                 dict(checks=5, repeats=3, repeats_below=3, runs=8, regressed=True),
                 r"^-(29|30)\.\d% against its median of 5 checks, by its own figures \(.*\); "
                 r"confirmed: 3 of 3 repeats (more than \d+(\.\d)?% )?below",
                 id="drop confirmed by repeats"),
    pytest.param(EARLIER + ["w4", "w5", "w5b", "bad5c"], 0, {},
                 dict(checks=5, repeats=3, repeats_below=1, runs=8), None,
                 id="one bad run among three repeats"),
    pytest.param(EARLIER + ["noisy4", "noisy5"], 0, {}, None, None,
                 id="noisy host's drop inside its band"),
]


def settings(week, hour=0, slower=None, hosts=HOSTS, noise=True):
    """The simulated workers of one job: the profiling library's settings."""
    def seconds(host, _):
        factor, phases = (slower or {}).get(host, (1.0, ()))
        return [value * (NOISE[host][week] if noise else 1.0)
                * (factor if phase in phases else 1.0)
                for phase, value in enumerate(SECONDS)]
    return simulated_workers(EPOCH + week * WEEK + hour * HOUR, hosts, RANKS_PER_HOST, seconds)


ROOT_CLOCK = [reading for seconds in SECONDS for reading in (0, seconds)]


@pytest.fixture(scope="module")
def jobs(launcher, tmp_path_factory):
    made = {}
    for name, job in JOBS.items():
        directory = tmp_path_factory.mktemp(name)
        (made[name],) = launcher.run(directory, 1, clocks={0: ROOT_CLOCK},
                                     names={0: "node-00"}, extra=settings(**job)).results_files
    return made


@pytest.mark.parametrize("names, status, statuses, fields, why", FLEETS)
def test_history_verdicts_on_a_fleet(jobs, tmp_path, names, status, statuses, fields, why):
    for name in names:
        folder = tmp_path / "runs" / ("week%d" % JOBS[name]["week"])
        folder.mkdir(parents=True, exist_ok=True)
        shutil.copy(jobs[name], folder)
    result = report("history", "--json", tmp_path / "runs")
    assert result.status == status, result.stderr
    assert result.stderr == ""
    document = json.loads(result.stdout)
    assert len(document["checks"]) == 6
    assert len(document["runs"]) == len(names)
    found = {(record["host"], record["phase"]): record for record in document["records"]}
    for record in document["records"]:
        assert record["regressed"] == (record["status"] == "regressed")
        assert set(record) >= {"status", "noise_percent", "band_percent", "checks", "repeats",
                               "why", "class"}
        expected = statuses.get(record["host"], "ok")
        if record["host"] == "node-02" and record["phase"] != "low_speed" \
                and "drop" in names[-1]:
            expected = "ok"
        assert record["status"] == expected, record
        if record["status"] != "ok":
            # The band is never narrower than the threshold, nor than
            # BAND_NOISES times the noise.
            assert record["band_percent"] >= max(
                10, rule.BAND_NOISES * record["noise_percent"]) - 0.01
    record = found["node-02", "low_speed"]
    for key, value in (fields or {}).items():
        assert record[key] == value, (key, record)
    if why:
        assert re.search(why, record["why"]), record["why"]

    if names[-1] == "noisy5":
        # node-04 lost 20% in the last two checks; its own noise is wider.
        noisy = found["node-04", "low_speed"]
        assert noisy["change_percent"] == pytest.approx(-18, abs=2)
        assert (noisy["status"], noisy["noise_source"], noisy["band_source"]) == \
            ("ok", "host", "noise")
        assert noisy["band_percent"] > 25
        assert noisy["band_percent"] >= rule.BAND_NOISES * noisy["noise_percent"] - 0.01
        assert re.search(r"; ok, within its band of \d\d(\.\d)?%$", noisy["why"])

    table = report("history", tmp_path / "runs")
    assert table.status == status
    lines = table.stdout.splitlines()
    for host, expected in statuses.items():
        (row,) = [line for line in lines if line.startswith(host + " ")]
        assert row.split()[1] == expected.upper()
        verdict = [line for line in lines if line.startswith("  %s  %s" % (host, expected.upper()))]
        assert verdict and all(re.search(r"against its median of \d+ checks", line)
                               for line in verdict)
    assert "noisiest host: node-04" in table.stdout
    assert lines[-1] == "%d of 5 hosts regressed, %d suspect; 0 missing; 0 new" % (
        list(statuses.values()).count("regressed"), list(statuses.values()).count("suspect"))


# Two CPU models, three hosts each; the second model is 40% slower, and
# node-06 another 30% slower than its peers.
MODELS = {"node-01": "Model A", "node-02": "Model A", "node-03": "Model A",
          "node-04": "Model B", "node-05": "Model B", "node-06": "Model B"}


@pytest.fixture(scope="module")
def two_models(launcher, tmp_path_factory):
    """One job over hosts of two CPU models, and a copy of its results file
    with a context record that names each host's model."""
    directory = tmp_path_factory.mktemp("models")
    hosts = tuple(MODELS)
    NOISE.update({host: (1.0,) for host in hosts if host not in NOISE})
    slower = {host: (1 / 0.6, (0, 1, 2)) for host in hosts if MODELS[host] == "Model B"}
    slower["node-06"] = (1 / 0.6 / 0.7, (0, 1, 2))
    job = launcher.run(directory, 1, clocks={0: ROOT_CLOCK}, names={0: "node-00"},
                       extra=settings(0, slower=slower, hosts=hosts, noise=False))
    bare = directory / "bare"
    bare.mkdir()
    shutil.copy(job.results_files[0], bare)
    facts = directory / "facts"
    facts.mkdir()
    for host in ("node-00",) + hosts:
        (facts / (host + ".json")).write_text(json.dumps(
            {"host": host, "cpu_model": MODELS.get(host, "Model A"),
             "memory_bytes": 64 * 1024 ** 3}))
    log = directory / "console.log"
    log.write_text(job.console)
    subprocess.run(["python3", str(CONTEXT_SCRIPT), "record", "--console-log", str(log),
                    "--facts-dir", str(facts), "--", "mpirun"],
                   check=True, stdin=subprocess.DEVNULL, timeout=120)
    return job.results_files[0], bare / job.results_files[0].name


def test_slow_holds_each_host_against_its_hardware_class(two_models):
    with_classes, bare = two_models
    # Without facts, every host of the slower model is named.
    plain = report("slow", "--json", bare)
    assert plain.status == 3
    assert {record["host"] for record in json.loads(plain.stdout)} == {
        "node-04", "node-05", "node-06"}
    assert {record["class"] for record in json.loads(plain.stdout)} == {""}

    classed = report("slow", "--json", with_classes)
    assert classed.status == 3, classed.stderr
    named = json.loads(classed.stdout)
    assert {(record["host"], record["class"], record["scope"]) for record in named} == {
        ("node-06", "Model B, 64 GiB", "host")}
    assert all(record["percent_below"] == pytest.approx(30, abs=0.5) for record in named)

    text = report("slow", with_classes)
    assert "2 hardware classes, each host against its own class's median:" in text.stdout
    assert "    Model A, 64 GiB: 3 hosts\n    Model B, 64 GiB: 3 hosts\n" in text.stdout
    (line,) = [line for line in text.stdout.splitlines() if line.strip().startswith("node-06")]
    assert line.rstrip().endswith("of Model B, 64 GiB")
    assert text.stdout.splitlines()[-1] == "  1 host slow, 5 hosts healthy"
