"""Fleets checked as sites check them, written by the real benchmark under
the real launcher: sixteen weekly checks of two jobs on two days (a real
root each, and workers made up by the profiling library, one per host),
with a context record beside every results file. Class A has ten hosts,
class B eight; job 1 holds half of each, job 2 the other half and, from
week 12, a new host. The figures are scripted to the percent:

- n07 (job 2) keeps 70% of its rate from week 14: a step;
- n03 (job 1) reports itself as N03, n03. and n03.cluster.example.org in
  some weeks, and keeps 70% of its rate from week 14;
- n09 loses 2% more each week from week 8: a drift;
- n05 runs at 75% or 100% of its rate, week by week: two levels;
- every host of class B keeps 85% of its rate from week 14, and its
  kernel changed that week: a class event;
- y01 joins in week 12, and varies by 12% from week to week.

One table of fleets made of these jobs, a re-run and a file dated in the
future; each with its statuses, class events and exit status."""

import datetime
import json
import re
import shutil

import jsonschema
import pytest

from conftest import EPOCH, HERE, report, simulated_workers

SCHEMA = HERE.parents[2] / "docs" / "schema" / "history.schema.json"
SECONDS = (0.5, 1.0, 2.0)
WEEKS = 16
WEEK = 7 * 24 * 3600
DAY = 24 * 3600
A = ["n%02d" % index for index in range(1, 11)]
B = ["m%02d" % index for index in range(1, 9)]
JOBS = {1: A[:5] + B[:4], 2: A[5:] + B[4:]}
MODELS = {**{host: "Model A" for host in A + ["y01"]}, **{host: "Model B" for host in B}}
CLASS_B = "Model B, 64 GiB"
TWO_LEVELS = (1, 1, .75, 1, .75, .75, 1, .75, 1, 1, .75, .75, 1, .75, 1, .75)
YOUNG = {12: 1.0, 13: 1.12, 14: 0.9, 15: 0.88}
DRIFT = (1.0, 1.03, 0.97, 1.02, 0.98, 1.0, 1.03, 0.97) + tuple(
    1 - 0.02 * step for step in range(1, 9))
SPELLINGS = ["n03"] * 8 + ["N03", "n03."] + ["n03"] * 4 + ["n03.cluster.example.org"] * 2
STEP_FROM = 14


def factor(host, week):
    """host's rate in week, in every phase, as a share of its usual rate."""
    index = (A + B + ["y01"]).index(host)
    share = 1 + 0.005 * ((week * 7 + index * 3) % 5 - 2)   # within a percent
    if host in ("n07", "n03") and week >= STEP_FROM:
        share *= 0.7
    if host in B and week >= STEP_FROM:
        share *= 0.85
    if host == "n09":
        share *= DRIFT[week]
    if host == "n05":
        share *= TWO_LEVELS[week]
    if host == "y01":
        share *= YOUNG[week]
    return share


def name_of(host, week):
    return SPELLINGS[week] if host == "n03" else host


def hosts_of(job, week):
    return JOBS[job] + (["y01"] if job == 2 and week in YOUNG else [])


def context_record(results, hosts, week):
    kernel = {host: "6.1.0-31-amd64" if host in B and week >= STEP_FROM else "6.1.0-28-amd64"
              for host in hosts}
    record = {"format": 1, "results_file": results.name,
              "root": {"host": results.name.split(" @ ")[1]},
              "hosts": [{"host": name_of(host, week), "ranks": [rank],
                         "facts": {"cpu_model": MODELS[host], "memory_bytes": 64 * 1024 ** 3,
                                   "kernel_release": kernel[host]}}
                        for rank, host in enumerate(hosts, start=1)]}
    (results.parent / (results.name + ".context.json")).write_text(json.dumps(record))


def job(launcher, directory, week, job, root, hosts, offset=0):
    """Runs one job of the fleet and writes its context record."""
    names = [name_of(host, week) for host in hosts]
    by_name = dict(zip(names, hosts))

    def seconds(name, _):
        return [value / factor(by_name[name], week) for value in SECONDS]
    settings = simulated_workers(EPOCH + week * WEEK + offset, names, 1, seconds)
    (made,) = launcher.run(directory, 1, clocks={0: [0, 0.5, 0, 1.0, 0, 2.0]},
                           names={0: root}, extra=settings).results_files
    context_record(made, hosts, week)
    return made


@pytest.fixture(scope="module")
def made(launcher, tmp_path_factory):
    """Every week's two jobs, a re-run of n07 on the Thursday of week 14, and
    a results file whose root's clock said 2031."""
    found = {}
    for week in range(WEEKS):
        for number in (1, 2):
            directory = tmp_path_factory.mktemp("w%02d-job%d" % (week, number))
            found[week, number] = job(launcher, directory, week, number, "root-%d" % number,
                                      hosts_of(number, week), (number - 1) * DAY)
    directory = tmp_path_factory.mktemp("rerun")
    found["rerun"] = job(launcher, directory, STEP_FROM, 2, "login", ["n07"], 2 * DAY)
    future = tmp_path_factory.mktemp("future")
    late = future / found[WEEKS - 1, 1].name.replace("2025.02.18", "2031.03.17")
    shutil.copy(found[WEEKS - 1, 1], late)
    found["future"] = late
    return found


def folder_of(made, tmp_path, weeks, extras):
    runs = tmp_path / "runs"
    for week in weeks:
        for number in (1, 2):
            target = runs / ("week%02d" % week)
            target.mkdir(parents=True, exist_ok=True)
            for path in (made[week, number], made[week, number].parent
                         / (made[week, number].name + ".context.json")):
                shutil.copy(path, target)
    for extra in extras:
        target = runs / extra
        target.mkdir(parents=True)
        shutil.copy(made[extra], target)
    return runs


# weeks and extra files; the statuses of the hosts named (every other host
# is ok), the tests that fired, the class events; the exit status and what
# standard error names.
FLEETS = [
    pytest.param(range(WEEKS), [],
                 {"n07": "regressed", "n03": "regressed", "n09": "regressed"},
                 {"n07": "step", "n03": "step", "n09": "drift"}, {CLASS_B: "regressed"}, 3, None,
                 id="two jobs a week on two days"),
    pytest.param(range(STEP_FROM + 1), [],
                 {"n07": "suspect", "n03": "suspect", "n09": "regressed"},
                 {"n09": "drift"}, {CLASS_B: "suspect"}, 3, None,
                 id="a week of suspects"),
    pytest.param(range(STEP_FROM + 1), ["rerun"],
                 {"n07": "regressed", "n03": "suspect", "n09": "regressed", "login": "new"},
                 {"n07": "step", "n09": "drift"}, {CLASS_B: "suspect"}, 3, None,
                 id="the suspect run again from a login node"),
    pytest.param(range(WEEKS), ["future"],
                 {"n07": "regressed", "n03": "regressed", "n09": "regressed"},
                 {"n07": "step", "n03": "step", "n09": "drift"}, {CLASS_B: "regressed"}, 2,
                 r"future/.*2031\.03\.17 time 09\.41\.07\.txt: dated 2031-03-17 09:41:07, more "
                 r"than a day after the time of reading \(2025-03-01 00:00:00\): left out of "
                 r"the history$", id="a results file dated in the future"),
]


@pytest.mark.parametrize("weeks, extras, statuses, tests, events, status, error", FLEETS)
def test_fleet(made, tmp_path, weeks, extras, statuses, tests, events, status, error):
    runs = folder_of(made, tmp_path, weeks, extras)
    now = ["--now", "2025-03-01"]
    result = report("history", "--json", *now, runs)
    assert result.status == status, result.stderr
    if error:
        (line,) = result.error_lines
        assert re.search(error, line), line
    else:
        assert result.stderr == ""
    # Read into the cache above; the same, byte for byte, without it, and
    # from it.
    for option in ["--no-cache"], []:
        again = report("history", "--json", *now, *option, runs)
        assert (again.status, again.stdout, again.stderr) == (result.status, result.stdout,
                                                              result.stderr)
    document = json.loads(result.stdout)
    jsonschema.validate(document, json.loads(SCHEMA.read_text()))
    latest_week = max(weeks)
    # The fleet's latest check: job 2's day of the latest week, whatever
    # the re-run or the file from the future say.
    assert document["latest_check"] == (datetime.date(2024, 11, 6)
                                        + datetime.timedelta(weeks=latest_week)).isoformat()
    assert len(document["checks"]) == latest_week + 1
    found = {}
    for record in document["records"]:
        found.setdefault(record["host"], {})[record["phase"]] = record
    for host, records in found.items():
        if host.startswith("root-"):
            continue
        for record in records.values():
            assert record["status"] == statuses.get(host, "ok"), record
            assert record["test"] == (tests.get(host) if record["status"] == "regressed"
                                      else None), record
    assert not [host for host in found if found[host]["low_speed"]["status"] == "missing"]
    # The renamed host is one host, under the name it gave most often.
    assert "n03.cluster.example.org" not in found and "N03" not in found
    assert found["n03"]["low_speed"]["aliases"] == ["N03", "n03.", "n03.cluster.example.org"]
    # The hosts of the class that moved are judged beside it: none regressed.
    for host in B:
        assert found[host]["low_speed"]["peers"] == "class"
    classes = {record["class"]: record["status"] for record in document["classes"]
               if record["phase"] == "low_speed" and record["status"] != "ok"}
    assert classes == events
    # The two-level host never flipped, and the young noisy host was never
    # taken for a regression.
    assert "regressed" not in found["n05"]["low_speed"]["statuses"]
    assert set(found["y01"]["low_speed"]["statuses"]) <= {"ok", None}

    if extras == ["future"]:
        # Left out of every verdict: the same history as without it.
        plain = report("history", "--json", *now, folder_of(made, tmp_path / "plain", weeks, []))
        without = json.loads(plain.stdout)
        assert (without["records"], without["classes"], without["checks"]) == (
            document["records"], document["classes"], document["checks"])


def test_the_fleets_text_page_and_metrics_name_the_class_event_once(made, tmp_path):
    runs = folder_of(made, tmp_path, range(WEEKS), [])
    text = report("history", runs)
    assert text.status == 3
    lines = text.stdout.splitlines()
    (event,) = [line for line in lines if line.startswith('  class "')]
    assert re.fullmatch(r'  class "Model B, 64 GiB" \(8 hosts\): allocation power -1[45]\.\d% '
                        r"since 2025-02-11, confirmed, low speed -1[45]\.\d% since 2025-02-11, "
                        r"confirmed, high speed -1[45]\.\d% since 2025-02-11, confirmed; "
                        r"kernel 6\.1\.0-28-amd64 \u2192 6\.1\.0-31-amd64 on 8 of 8 hosts", event)
    assert lines.index(event) < lines.index("why:")
    assert not [line for line in lines if re.match(r"  m0\d  REGRESSED", line)]
    (drift,) = [line for line in lines if line.startswith("  n09  REGRESSED  low speed")]
    assert re.search(r"drift: -1\d\.\d% over \d checks, -\d\.\d% a check", drift)
    assert "  n03, also reported as N03, n03., n03.cluster.example.org" in lines
    assert lines[-1] == "3 of 21 hosts regressed, 0 suspect; 0 missing; 0 new; 1 class event"

    page = tmp_path / "fleet.html"
    assert report("html", runs, "-o", page).status == 0
    html = page.read_text()
    assert 0 < html.index('id="class-events"') < html.index("Regressed and suspect hosts")
    # An ok host far below its median says why on the page too: the
    # two-level host, held to its lower level.
    (row,) = re.findall(r'<tr id="host-\d+" class="s-ok" data-host="n05".*?</tr>', html)
    assert re.search(r'title="[^"]*held to its lower level[^"]*; ok, within its band of', row)

    metrics = report("metrics", "--history", runs).stdout
    # Each the same without the cache, read once it was kept.
    uncached = tmp_path / "uncached.html"
    assert report("html", runs, "-o", uncached, "--no-cache").status == 0
    assert uncached.read_bytes() == page.read_bytes()
    assert report("history", "--no-cache", runs).stdout == text.stdout
    assert report("metrics", "--history", "--no-cache", runs).stdout == metrics
    assert 'vellastron_class_status{class="Model B, 64 GiB",phase="low_speed"} 2.0' in metrics
    assert re.search(r'vellastron_class_change_ratio\{class="Model B, 64 GiB",'
                     r'phase="low_speed"\} -0\.1[45]\d*', metrics)
    assert 'vellastron_host_status{host="m01",phase="low_speed"} 0.0' in metrics
