"""The metrics on their way to Prometheus: metrics --latest keeps one
series per worker from week to week, metrics --history writes history's
verdicts, and a real node_exporter (its textfile collector alone) scraped
every second by a real Prometheus, with the project's alert rules loaded,
shows both weeks of one worker in one series, the regressed host's status
and its alert firing.

The fleet: weekly runs of the real benchmark under the profiling library
(as in test_fleet.py); node-02 keeps 70% of its rate in the low speed phase
in week 5 and 65% in week 6 (its rank 4 alone 65% in week 6), a drop that the
second week confirms."""

import json
import math
import os
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time
import urllib.parse
import urllib.request

import pytest

from conftest import EPOCH, HERE, records, report, required, started, weekly_runs
from test_fleet import root_clock, run_settings

PROJECT = HERE.parents[2]
ALERT_RULES = PROJECT / "docs" / "prometheus" / "vellastron-alerts.yml"
WORKER = {"host": "node-02", "rank": "4", "phase": "low_speed"}
# week -> settings of run_settings
WEEKS = {0: {}, 1: {}, 2: {}, 3: {},
         4: dict(hosts_slower={"node-02": (1 / 0.7, (1,))}),
         5: dict(hosts_slower={"node-02": (1 / 0.7, (1,))}, ranks={4: (0.7 / 0.65, (1,))})}
SERVER_TIMEOUT = 60


def make_weeks(launcher, tmp_path_factory):
    """{week: its folder}, each with the week's results file."""
    made = {}
    for week, case in WEEKS.items():
        folder = tmp_path_factory.mktemp("runs") / ("week%d" % week)
        folder.mkdir()
        launcher.run(folder, 1, clocks={0: root_clock()}, names={0: "node-00"},
                     extra=run_settings(week=week, **case))
        made[week] = folder
    return made


@pytest.fixture(scope="module")
def weeks(launcher, tmp_path_factory):
    return make_weeks(launcher, tmp_path_factory)


def results(weeks, last):
    return [str(path) for week in range(last + 1) for path in sorted(weeks[week].iterdir())]


def test_latest_keeps_one_series_per_worker_across_weeks(weeks):
    latest = [report("metrics", "--latest", *results(weeks, week)) for week in (4, 5)]
    every = report("metrics", *results(weeks, 5))
    assert [result.status for result in latest + [every]] == [0, 0, 0]
    rates = []
    for result in latest:
        samples = sample_lines(result.stdout)
        assert all("started" not in dict(labels) for _, labels in samples)
        key = ("vellastron_worker_rate_millions_per_second", tuple(sorted(WORKER.items())))
        rates.append(samples[key])
        starts = [dict(labels) for name, labels in samples
                  if name == "vellastron_run_start_timestamp_seconds"]
        assert starts == [{"root": "node-00"}]
    assert rates[1] == pytest.approx(rates[0] * 0.65 / 0.7, rel=1e-4)
    # Without --latest each run keeps its start as a label: six series of
    # that worker, one per week.
    worker = [labels for (name, labels), _ in sample_lines(every.stdout).items()
              if name == "vellastron_worker_rate_millions_per_second"
              and set(WORKER.items()) <= set(labels)]
    assert len({dict(labels)["started"] for labels in worker}) == 6


def test_history_metrics_carry_the_verdicts(weeks, tmp_path):
    result = report("metrics", "--history", *[weeks[week] for week in range(6)])
    assert result.status == 0, result.stderr
    assert result.stdout.endswith("# EOF\n")
    promtool = required("promtool")
    checked = subprocess.run([promtool, "check", "metrics"], input=result.stdout.encode(),
                             capture_output=True, timeout=60)
    assert checked.returncode == 0, checked.stdout + checked.stderr
    samples = {(name, labels): value for (name, labels), value
               in sample_lines(result.stdout).items()}

    def value(name, **labels):
        return samples[("vellastron_" + name, tuple(sorted(labels.items())))]

    history = json.loads(report("history", "--json", *[weeks[w] for w in range(6)]).stdout)
    statuses = {"ok": 0, "suspect": 1, "regressed": 2}
    for record in history["records"]:
        labels = dict(host=record["host"], phase=record["phase"])
        assert value("host_status", **labels) == statuses[record["status"]]
        assert value("host_change_ratio", **labels) == pytest.approx(
            record["change_percent"] / 100)
        if record.get("noise_percent") is not None:
            assert value("host_noise_ratio", **labels) == pytest.approx(
                record["noise_percent"] / 100)
    assert value("host_status", host="node-02", phase="low_speed") == 2
    assert value("host_change_ratio", host="node-02", phase="low_speed") == pytest.approx(
        -0.30, abs=0.001)
    assert value("host_status", host="node-02", phase="high_speed") == 0
    assert value("hosts_missing") == 0

    # Week 6 without node-03: absent for one week, it is not missing yet;
    # with a shorter --missing-after it is, last seen in week 5.
    gone = tmp_path / "week6"
    shutil.copytree(weeks[5], gone)
    (path,) = gone.iterdir()
    text = path.read_text().replace("node-03", "node-02")
    path.unlink()
    (gone / path.name.replace("2024.12.10", "2024.12.17")).write_text(text)
    inputs = [weeks[w] for w in range(6)] + [gone]
    absent = sample_lines(report("metrics", "--history", *inputs).stdout)
    assert absent[("vellastron_hosts_missing", ())] == 0
    assert ("vellastron_host_status", (("host", "node-03"), ("phase", "low_speed"))) in absent
    later = sample_lines(report("metrics", "--history", "--missing-after", "5", *inputs).stdout)
    assert later[("vellastron_hosts_missing", ())] == 1
    seen = {dict(labels)["host"]: stamp for (name, labels), stamp in later.items()
            if name == "vellastron_host_last_seen_timestamp_seconds"}
    check = later[("vellastron_check_start_timestamp_seconds", ())]
    assert [host for host, stamp in seen.items() if stamp < check] == ["node-03"]
    assert check - seen["node-03"] == 7 * 86400


# --- a real scrape -----------------------------------------------------------
def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def get(url):
    with urllib.request.urlopen(url, timeout=10) as answer:
        return answer.read().decode()


def until(find, what, seconds=SERVER_TIMEOUT):
    """Calls find() until it returns something true; fails after `seconds`."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            found = find()
        except OSError:
            found = None
        if found:
            return found
        if time.monotonic() > deadline:
            pytest.fail("%s: not within %d s" % (what, seconds))
        time.sleep(0.2)


class Servers:
    """node_exporter with only its textfile collector, and Prometheus
    scraping it every second with the alert rules loaded; both on free
    loopback ports, both stopped on exit."""

    def __init__(self, folder):
        self.folder = folder
        self.textfiles = os.path.join(folder, "textfile")
        os.mkdir(self.textfiles)
        self.processes = []

    def start(self, argv, log):
        with open(os.path.join(self.folder, log), "w") as out:
            self.processes.append(subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=out,
                                                   stderr=subprocess.STDOUT,
                                                   start_new_session=True))

    def __enter__(self):
        exporter_port, self.port = free_port(), free_port()
        self.start([required("prometheus-node-exporter"), "--collector.disable-defaults",
                    "--collector.textfile",
                    "--collector.textfile.directory=" + self.textfiles,
                    "--web.listen-address=127.0.0.1:%d" % exporter_port], "exporter.log")
        config = os.path.join(self.folder, "prometheus.yml")
        with open(config, "w") as out:
            out.write("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
                      "rule_files:\n  - %s\n"
                      "scrape_configs:\n  - job_name: node\n    static_configs:\n"
                      "      - targets: ['127.0.0.1:%d']\n" % (json.dumps(str(ALERT_RULES)),
                                                               exporter_port))
        self.start([required("prometheus"), "--config.file=" + config,
                    "--storage.tsdb.path=" + os.path.join(self.folder, "data"),
                    "--web.listen-address=127.0.0.1:%d" % self.port], "prometheus.log")
        try:
            until(lambda: get("http://127.0.0.1:%d/metrics" % exporter_port),
                  "node_exporter answering")
            until(lambda: get(self.url("/-/ready")), "Prometheus ready")
        except BaseException:
            self.__exit__(None, None, None)
            raise
        return self

    def url(self, path, **query):
        return "http://127.0.0.1:%d%s%s" % (self.port, path,
                                            "?" + urllib.parse.urlencode(query) if query else "")

    def api(self, path, **query):
        answer = json.loads(get(self.url("/api/v1/" + path, **query)))
        assert answer["status"] == "success", answer
        return answer["data"]

    def logs(self):
        return "\n".join(open(os.path.join(self.folder, name), errors="replace").read()[-3000:]
                         for name in ("exporter.log", "prometheus.log"))

    def __exit__(self, *_):
        for process in self.processes:
            if process.poll() is None:
                process.send_signal(signal.SIGTERM)
        for process in self.processes:
            try:
                process.wait(timeout=20)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()


def publish(textfiles, inputs):
    """The weekly job's two files, each written to a temporary name and
    renamed, as the README's cron lines do."""
    for name, arguments in (("vellastron.prom", ["--latest"]),
                            ("vellastron-history.prom", ["--history"])):
        target = os.path.join(textfiles, name)
        result = report("metrics", *arguments, *inputs)
        assert result.status == 0, result.stderr
        with open(target + ".%d" % os.getpid(), "w") as out:
            out.write(result.stdout)
        os.rename(target + ".%d" % os.getpid(), target)


def test_real_scrape_of_two_weekly_checks(weeks):
    folder = tempfile.mkdtemp(prefix="vellastron-prometheus-")
    servers = Servers(folder)
    try:
        with servers:
            check_two_weeks(servers, weeks)
        for process in servers.processes:
            assert process.poll() is not None
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    assert not os.path.exists(folder)


def check_two_weeks(servers, weeks):
    selector = "vellastron_worker_rate_millions_per_second{%s}" % ",".join(
        '%s="%s"' % item for item in sorted(WORKER.items()))
    written = []
    for last in (4, 5):
        publish(servers.textfiles, results(weeks, last))
        start = sample_lines(report("metrics", "--history", *results(weeks, last)).stdout)[
            ("vellastron_check_start_timestamp_seconds", ())]
        # Scraped once the newest check's start is in.
        until(lambda: [r for r in servers.api("query",
                                              query="vellastron_check_start_timestamp_seconds")
                       ["result"] if float(r["value"][1]) == start],
              "week %d's check scraped\n%s" % (last + 1, servers.logs()))
        written.append(float(servers.api("query", query=selector)["result"][0]["value"][1]))
    assert written[0] != written[1]

    series = servers.api("query", query=selector + "[1h]")["result"]
    print("%s[1h]: %s" % (selector, json.dumps(series)))
    assert len(series) == 1, series
    assert set(series[0]["metric"]) == {"__name__", "instance", "job"} | set(WORKER)
    assert {float(value) for _, value in series[0]["values"]} == set(written)

    status = servers.api("query", query='vellastron_host_status{host="node-02"}')["result"]
    print('vellastron_host_status{host="node-02"}: %s' % json.dumps(status))
    assert {r["metric"]["phase"]: float(r["value"][1]) for r in status} == {
        "allocation_power": 0, "low_speed": 2, "high_speed": 0}

    def firing():
        for group in servers.api("rules", type="alert")["groups"]:
            for rule in group["rules"]:
                if rule["name"] == "VellastronHostRegressed" and rule["state"] == "firing":
                    return rule
        return None
    rule = until(firing, "the regressed-host alert firing\n" + servers.logs())
    print("alert rule %s: %s" % (rule["name"], json.dumps(rule["alerts"])))
    assert [(alert["labels"]["host"], alert["labels"]["phase"], alert["state"])
            for alert in rule["alerts"]] == [("node-02", "low_speed", "firing")]
    assert rule["alerts"][0]["annotations"]["summary"] == \
        "node-02 regressed in the low_speed phase"
    # The README's dashboard query of the firing alerts; the checks of 2024
    # are also long stale, and no host is missing.
    alerts = servers.api("query", query='ALERTS{alertname=~"Vellastron.*",alertstate="firing"}')
    print("ALERTS: %s" % json.dumps(alerts["result"]))
    assert sorted((r["metric"]["alertname"], r["metric"].get("host"))
                  for r in alerts["result"]) == [("VellastronCheckStale", None),
                                                 ("VellastronHostRegressed", "node-02")]
    assert math.isclose(float(servers.api("query", query=(
        'vellastron_host_change_ratio{host="node-02",phase="low_speed"}'))["result"][0]
        ["value"][1]), -0.30, abs_tol=0.001)


# --- metrics of single runs, and the README's cron line --------------------------

def sample_lines(text):
    """{(name, {label: value}): value} of the samples of an exposition."""
    samples = {}
    label = re.compile(r'(\w+)="((?:[^"\\]|\\.)*)"')
    for line in text.splitlines():
        if line.startswith("#"):
            continue
        # A value and no timestamp, which the textfile collector refuses.
        match = re.fullmatch(r"(\w+)(?:\{(.*)\})? (\S+)", line)
        assert match, line
        labels = {name: re.sub(r"\\(.)", lambda m: {"n": "\n"}.get(m.group(1), m.group(1)),
                               value) for name, value in label.findall(match.group(2) or "")}
        samples[(match.group(1), tuple(sorted(labels.items())))] = float(match.group(3))
    return samples


# Label values that the format must escape, and one it must carry as UTF-8.
AWKWARD_NAMES = {0: "node-00", 1: 'rack "7" \\ left', 2: "n\u0153ud-\u00df"}


@pytest.fixture(scope="module")
def awkward_run(launcher, tmp_path_factory):
    job = launcher.run(tmp_path_factory.mktemp("awkward"), 3, names=AWKWARD_NAMES)
    assert len(job.results_files) == 1
    return job


def test_metrics_pass_promtool_with_awkward_host_names(awkward_run):
    promtool = required("promtool")
    job = awkward_run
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


def readme_cron_lines():
    """The commands of the README's crontab lines that publish the metrics:
    the figures, then the verdicts."""
    readme = (HERE.parent / "README.md").read_text()
    lines = re.findall(r"^[0-9]+ [0-9]+ \* \* 1  root  (prom=.*)$", readme, re.MULTILINE)
    assert [re.search(r"metrics (--\S+)", line).group(1) for line in lines] == [
        "--latest", "--history"]
    return lines


# The verdicts' line asks Slurm for the nodes that drain set aside: node-b
# is one.
SCONTROL = """#!/bin/sh
case "$*" in
  "show node --oneliner")
    echo 'NodeName=node-a Arch=x86_64 State=IDLE ThreadsPerCore=1'
    echo 'NodeName=node-b Arch=x86_64 State=IDLE+DRAIN ThreadsPerCore=1 Reason=vellastron: \
low speed -30.0% against its own median (confirmed); drained since 2024-11-05 [root@2024-11-05]' ;;
  "show reservation --oneliner") echo 'No reservations in the system' ;;
  *) exit 1 ;;
esac
"""


@pytest.mark.parametrize("damaged", [False, True], ids=["every run reads", "a damaged run"])
def test_the_readmes_weekly_metrics_recipe_publishes_or_leaves_nothing_behind(tmp_path,
                                                                              damaged):
    """The README's crontab lines as cron runs them (/bin/sh, the tool on
    PATH), on a folder of weekly runs with their context records."""
    weeks = weekly_runs(tmp_path / "runs")
    if damaged:
        cut = weeks[1].parent / weeks[1].name.replace("09.41.07", "10.00.00")
        cut.write_text("".join(weeks[1].read_text().splitlines(keepends=True)[:30]))
    textfile = tmp_path / "textfile"
    textfile.mkdir()
    tools = tmp_path / "bin"
    tools.mkdir()
    (tools / "scontrol").write_text(SCONTROL)
    (tools / "scontrol").chmod(0o755)
    environment = dict(os.environ, PATH="%s:%s:%s" % (HERE.parent, tools, os.environ["PATH"]))
    errors = []
    for line in readme_cron_lines():
        for folder in ("/srv/vellastron/runs", "/var/lib/prometheus/node-exporter"):
            assert folder in line
        line = line.replace("/srv/vellastron/runs", str(tmp_path / "runs")).replace(
            "/var/lib/prometheus/node-exporter", str(textfile))
        finished = subprocess.run(["/bin/sh", "-c", line], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=120,
                                  env=environment)
        errors += finished.stderr.splitlines()
    if damaged:
        assert len(errors) == 2
        assert all("10.00.00.txt:30: truncated" in error and " (10.00.00" not in error
                   for error in errors)
        assert list(textfile.iterdir()) == []
        return
    assert errors == []
    figures, verdicts = textfile / "vellastron.prom", textfile / "vellastron-history.prom"
    assert sorted(textfile.iterdir()) == [verdicts, figures]
    text = figures.read_text()
    assert text.endswith("# EOF\n")
    assert re.findall(r'run_start_timestamp_seconds\{root="node-00"\} (\S+)', text) \
        == [started(19)]
    text = verdicts.read_text()
    assert text.endswith("# EOF\n")
    assert re.findall(r'^vellastron_node_drained\{node="(\S+)",host="\S+"\} (\S+)$', text,
                      re.MULTILINE) == [("node-a", "0.0"), ("node-b", "1.0")]
    assert re.findall(r'^vellastron_host_status\{host="node-b",phase="low_speed"\} (\S+)$',
                      text, re.MULTILINE) == ["0.0"]
