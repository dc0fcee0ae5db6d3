"""A fleet's history on runs made up in Python (no MPI): each host's checks
whatever job measured it, the fleet's latest check and who is missing,
peers of the same class and class events, names, and the verdict each week
as a weekly run would have given it."""

# ctest: no jobs (runs beside other tests)

import datetime
import random
import re

import pytest

from vellastron_report import history, model
from vellastron_report.model import PHASES

MONDAY = datetime.datetime(2025, 3, 3, 9, 0)
LOW = 1


def make_run(when, rates, root="root", kernel=None, classes=None):
    """A run as the parser gives it: each host one worker with the same rate
    in every phase; with classes (host -> CPU model), a context record."""
    baseline = {kind.key: model.Measurement(1.0, 50.0) for kind in PHASES}
    phases = [model.Phase(kind, [model.Worker(rank + 1, host, 1.0, float(rate))
                                 for rank, (host, rate) in enumerate(rates.items())],
                          model.Summary(0.0, None, 0.0, 0.0, None)) for kind in PHASES]
    record = None
    if classes:
        record = {"format": 1, "hosts": [
            {"host": host, "facts": {"cpu_model": classes.get(host, "Model A"),
                                     "memory_bytes": 64 * 1024 ** 3,
                                     "kernel_release": (kernel or {}).get(host, "6.1.0-28")}}
            for host in rates]}
    return model.Run("%s-%s.txt" % (root, when.isoformat()), "results file", root, when,
                     len(rates) + 1, baseline, phases, record)


def weekly(weeks, hosts, rate=lambda week, host: 100.0, day=0, root="root", **extra):
    return [make_run(MONDAY + datetime.timedelta(weeks=week, days=day),
                     {host: rate(week, host) for host in hosts}, root=root, **extra)
            for week in range(weeks)]


def noisy(seed, spread=0.02):
    generator = random.Random(seed)
    return lambda week, host: 100.0 * (1 + spread * generator.gauss(0, 1))


def status(built, host):
    return built.by_host[host][LOW].status


def test_runs_of_any_root_on_one_day_are_a_hosts_repeats():
    runs = [make_run(MONDAY, {"a": 100, "b": 100}),
            make_run(MONDAY.replace(hour=14), {"a": 96}, root="login"),
            make_run(MONDAY + datetime.timedelta(days=7), {"a": 90, "b": 100})]
    built = history.build(list(reversed(runs)), 10)
    a = built.by_host["a"][LOW]
    assert a.check_days == [MONDAY.date(), (MONDAY + datetime.timedelta(days=7)).date()]
    assert a.repeat_rates == [[100.0, 96.0], [90.0]]
    assert a.rates == [98.0, 90.0]
    # The login node's root is a host of its own, and one check is new.
    assert built.status("login") in ("new", "missing")
    assert [check.roots for check in built.checks] == [["root", "login"], ["root"]]


def test_a_fleet_of_two_jobs_on_two_days_is_one_fleet():
    first = ["n%02d" % index for index in range(10)]
    second = ["n%02d" % index for index in range(10, 20)]

    def rate(week, host):
        return 70.0 if host == "n15" and week >= 6 else noisy(hash((week, host)) & 0xffff)(
            week, host)
    runs = weekly(8, first, rate, root="job1") + weekly(8, second, rate, day=1, root="job2")
    built = history.build(runs, 10)
    assert built.with_status("missing") == []
    assert built.with_status("regressed") == ["n15"]
    assert built.latest_day == (MONDAY + datetime.timedelta(weeks=7, days=1)).date()
    # One fleet check a week, though each job ran on its own day.
    assert len(built.checks) == 8 and built.checks[-1].days == [
        (MONDAY + datetime.timedelta(weeks=7, days=offset)).date() for offset in (0, 1)]
    assert built.regressed


def test_a_re_run_adds_a_check_to_its_host_alone():
    hosts = ["n%02d" % index for index in range(20)]
    runs = weekly(6, hosts, lambda week, host: 70.0 if host == "n03" and week == 5 else 100.0)
    suspect = history.build(runs, 10)
    assert status(suspect, "n03") == "suspect"
    again = runs + [make_run(MONDAY + datetime.timedelta(weeks=5, days=2), {"n03": 70.0},
                             root="login")]
    built = history.build(again, 10)
    assert status(built, "n03") == "regressed"
    assert built.by_host["n03"][LOW].check_days[-2:] == [
        (MONDAY + datetime.timedelta(weeks=5, days=offset)).date() for offset in (0, 2)]
    # The others are not missing, and the fleet's latest check is the
    # weekly one: two hosts of twenty do not make a check of the fleet.
    assert built.with_status("missing") == []
    assert built.latest_day == (MONDAY + datetime.timedelta(weeks=5)).date()
    assert len(built.by_host["n04"][LOW].check_days) == 6


@pytest.mark.parametrize("gap, missing_after, missing", [
    (2, None, False), (3, None, True), (3, 30.0, False),
])
def test_missing_is_a_host_not_checked_for_longer_than_the_usual_spacing_allows(
        gap, missing_after, missing):
    # Weekly checks: 10.5 days by default. "b" skips the last gap - 1 weeks.
    hosts = ["a", "b"]
    runs = weekly(6, hosts) + [make_run(MONDAY + datetime.timedelta(weeks=week), {"a": 100.0})
                               for week in range(6, 6 + gap - 1)]
    built = history.build(runs, 10, missing_after=missing_after)
    assert built.spacing == 7
    assert (built.status("b") == "missing") is missing
    if missing:
        assert built.by_host["b"][LOW].why.startswith("not checked since 2025-04-07")


def test_runs_dated_after_the_time_of_reading_are_found():
    now = MONDAY + datetime.timedelta(weeks=2)
    runs = weekly(2, ["a"]) + [make_run(MONDAY + datetime.timedelta(weeks=300), {"a": 100.0}),
                               make_run(now + datetime.timedelta(hours=20), {"a": 100.0})]
    assert history.in_future(runs, now) == [runs[2]]


CLASSES = {"c%02d" % index: "Model C" for index in range(8)}
CLASSES.update({"d%02d" % index: "Model D" for index in range(12)})


def test_a_class_that_moves_is_one_class_event_and_none_of_its_hosts_regress():
    def rate(week, host):
        base = noisy(hash((week, host)) & 0xffff, 0.01)(week, host)
        return base * 0.85 if host.startswith("c") and week >= 6 else base
    kernels = {host: "6.1.0-31" for host in CLASSES if host.startswith("c")}
    runs = weekly(6, list(CLASSES), rate, classes=CLASSES) + [
        make_run(MONDAY + datetime.timedelta(weeks=week), {host: rate(week, host)
                                                           for host in CLASSES},
                 classes=CLASSES, kernel=kernels) for week in (6, 7)]
    built = history.build(runs, 10)
    assert built.class_events == ["Model C, 64 GiB"]
    assert built.class_status("Model C, 64 GiB") == "regressed"
    assert built.regressed
    assert {built.status(host) for host in CLASSES} == {"ok"}
    record = built.by_host["c01"][LOW]
    assert record.peers == "class" and record.class_hosts == 8
    assert record.class_change == pytest.approx(-15, abs=1.5)
    assert re.search(r", beside its class \(-1\d\.\d% in that check, 8 hosts\)", record.why)
    (moved,) = [phase for phase in built.by_class["Model C, 64 GiB"] if phase.kind.key ==
                "low_speed"]
    assert moved.since == (MONDAY + datetime.timedelta(weeks=6)).date()
    assert re.search(r"^-1\d\.\d% against its median level of 5 checks .*confirmed: below its "
                     r"band since 2025-04-14 \(2 checks\)$", moved.why)
    assert built.class_changes["Model C, 64 GiB"][0][1] == 8


def test_a_class_of_too_few_hosts_leaves_its_hosts_their_own_figures():
    few = {host: "Model C" for host in list(CLASSES)[:7]}
    runs = weekly(8, list(few), lambda week, host: 85.0 if week >= 6 else 100.0, classes=few)
    built = history.build(runs, 10)
    assert built.class_events == []
    assert {built.status(host) for host in few} == {"regressed"}
    assert built.by_host["c01"][LOW].peers == "own"
    assert ", by its own figures" in built.by_host["c01"][LOW].why


def test_a_check_with_too_few_of_a_class_keeps_its_last_level():
    def rate(week, host):
        return 85.0 if host.startswith("c") and week >= 5 else 100.0
    runs = weekly(7, list(CLASSES), rate, classes=CLASSES)
    # The next week only three hosts of class C ran: its level of the week
    # before holds for them.
    few = [host for host in CLASSES if host.startswith("d")] + ["c01", "c02", "c03"]
    runs.append(make_run(MONDAY + datetime.timedelta(weeks=7),
                         {host: rate(7, host) for host in few}, classes=CLASSES))
    built = history.build(runs, 10)
    record = built.by_host["c01"][LOW]
    assert record.status == "ok"
    assert record.class_day == (MONDAY + datetime.timedelta(weeks=6)).date()
    assert record.class_hosts == 0 and "too few hosts since" in record.why
    assert record.class_change == pytest.approx(-15, abs=0.5)


def test_a_renamed_host_keeps_its_series():
    spellings = ["node07", "node07", "NODE07", "node07.cluster.example.org", "node07.",
                 "node07", "node07.cluster.example.org"]
    runs = [make_run(MONDAY + datetime.timedelta(weeks=week),
                     {name: 70.0 if week >= 5 else 100.0, "other": 100.0})
            for week, name in enumerate(spellings)]
    built = history.build(runs, 10)
    assert "node07" in built.hosts and len(built.hosts) == 3   # and the root
    assert status(built, "node07") == "regressed"
    assert built.aliases["node07"] == ["NODE07", "node07.", "node07.cluster.example.org"]


def test_the_verdict_at_each_check_is_what_a_weekly_run_said_then():
    hosts = ["n%02d" % index for index in range(12)]
    generator = random.Random(2)

    def rate(week, host):
        value = 100.0 * (1 + 0.03 * generator.gauss(0, 1))
        if host == "n01" and week >= 8:
            value *= 0.7
        if host == "n02":
            value *= 1 - 0.03 * max(0, week - 6)
        return value
    runs = weekly(16, hosts, rate)
    built = history.build(runs, 10)
    for week in range(1, 16):
        then = history.build(runs[:week + 1], 10)
        for host in hosts:
            for now, before in zip(built.by_host[host], then.by_host[host]):
                assert now.statuses[week] == before.statuses[week] == before.verdict.status[0]
    assert built.by_host["n01"][LOW].statuses[8:] == "sr" + "r" * 6
    # A decline of 3% a check: caught, by one test or the other, before it
    # has lost 20%.
    drifting = built.by_host["n02"][LOW]
    assert drifting.status == "regressed" and "r" in drifting.statuses[7:13]
    if drifting.test == "drift":
        assert re.fullmatch(r"drift: -\d+\.\d% over \d+ checks, -\d\.\d% a check \(.*\)",
                            drifting.why)


def test_a_drift_says_how_much_over_how_many_checks():
    generator = random.Random(5)
    rates = [100 * (1 + 0.02 * generator.gauss(0, 1)) for _ in range(12)]
    rates += [100 * (1 - 0.02 * step) * (1 + 0.02 * generator.gauss(0, 1))
              for step in range(1, 12)]
    runs = [make_run(MONDAY + datetime.timedelta(weeks=week), {"h": rate, "s": 100.0})
            for week, rate in enumerate(rates)]
    record = history.build(runs, 10).by_host["h"][LOW]
    assert (record.status, record.test) == ("regressed", "drift")
    assert re.fullmatch(r"drift: -2\d\.\d% over 1\d checks, -[12]\.\d% a check \(against its "
                        r"median before 2025-0\d-\d\d, held while it declines; band .*\)",
                        record.why)


def test_an_ok_host_inside_a_wide_band_says_so():
    wide = [100, 130, 75, 125, 80, 120, 78, 80]
    runs = [make_run(MONDAY + datetime.timedelta(weeks=week), {"h": rate, "s": 100.0})
            for week, rate in enumerate(wide)]
    record = history.build(runs, 10).by_host["h"][LOW]
    assert record.status == "ok" and record.change < -10
    assert re.search(r"; ok, within its band of \d\d(\.\d)?%$", record.why)
