"""The rule behind history's verdicts, on runs made up in Python (no MPI):
the noise and the band, confirmation, a drop that stays, a bad run, young
fleets, and how runs are grouped into checks."""

# ctest: no jobs (runs beside other tests)

import datetime
import re

import pytest

from vellastron_report import history, model
from vellastron_report.model import PHASES

DAY = datetime.datetime(2024, 11, 5, 9, 0)
# Five steady hosts around the one under test: a percent or two of noise.
STEADY = {"s1": (100, 101, 99, 100, 102, 98, 100, 101, 99, 100, 101, 100),
          "s2": (100, 99, 101, 102, 100, 98, 99, 100, 101, 100, 99, 100),
          "s3": (101, 100, 98, 100, 99, 102, 100, 99, 100, 101, 100, 99),
          "s4": (99, 100, 101, 100, 98, 100, 102, 100, 99, 100, 100, 101),
          "s5": (100, 102, 100, 99, 101, 100, 98, 100, 100, 99, 101, 100)}


def make_run(week, rates, hour=0, root="root"):
    """A run as the parser gives it: each host one worker with the same rate
    in every phase."""
    started = DAY + datetime.timedelta(weeks=week, hours=hour)
    baseline = {kind.key: model.Measurement(1.0, 50.0) for kind in PHASES}
    phases = [model.Phase(kind, [model.Worker(rank + 1, host, 1.0, float(rate))
                                 for rank, (host, rate) in enumerate(rates.items())],
                          model.Summary(0.0, None, 0.0, 0.0, None)) for kind in PHASES]
    return model.Run("week%d-%d.txt" % (week, hour), "results file", root, started,
                     len(rates) + 1, baseline, phases)


def fleet(figures, repeats=None):
    """Runs of the steady hosts and of "h", whose figure in week i is
    figures[i] (None: absent); repeats maps a week to h's figures in its
    repeats."""
    runs = []
    for week, figure in enumerate(figures):
        for hour, value in enumerate((repeats or {}).get(week, [figure])):
            rates = {host: values[week % len(values)] for host, values in STEADY.items()}
            if value is not None:
                rates["h"] = value
            runs.append(make_run(week, rates, hour))
    return runs


@pytest.mark.parametrize("values, reference, noise", [
    ([90, 100, 110, 100, 95], 100, 1.4826 * 5),
    ([100, 100, 100, 100], 100, 0.0),
    ([], 100, None),
    ([1, 2], 0, None),
])
def test_noise_is_scaled_mad_in_percent_of_the_reference(values, reference, noise):
    found = history.noise_of(values, reference)
    assert found == (None if noise is None else pytest.approx(noise))


@pytest.mark.parametrize("noise, band", [
    (None, (10, "threshold")), (2.0, (10, "threshold")), (10 / 3, (10, "threshold")),
    (5.0, (15.0, "noise")), (20.0, (60.0, "noise")),
])
def test_band_is_the_larger_of_threshold_and_three_noises(noise, band):
    width, source = history.band_of(10, noise)
    assert (width, source) == (pytest.approx(band[0]), band[1])


@pytest.mark.parametrize("below, before, repeats_below, sound, status", [
    (False, True, 3, True, "ok"),
    (True, False, 0, True, "suspect"),
    (True, False, 1, True, "suspect"),
    (True, True, 0, True, "regressed"),
    (True, False, 2, True, "regressed"),
    (True, True, 3, False, "suspect"),
])
def test_confirmation(below, before, repeats_below, sound, status):
    assert history.confirmed(below, before, repeats_below, sound) == status


# h's figures week by week (its repeats where given); its status at the
# latest check, the reference and how many checks it comes from, and what
# the reason says.
CASES = [
    pytest.param([100] * 6, None, "ok", 100, 5, "^\\+0\\.0% against its median of 5 checks",
                 id="steady"),
    pytest.param([100] * 6 + [60], None, "suspect", 100, 6, "run it again",
                 id="one low check"),
    pytest.param([100] * 6 + [60, 100, 100], None, "ok", 100, 8, "^\\+0\\.0%",
                 id="a bad run, then back: it counts"),
    pytest.param([100] * 6 + [70, 70], None, "regressed", 100, 6,
                 "confirmed: below its band since 2024-12-17 \\(2 checks\\)$",
                 id="confirmed by the next check"),
    # Were its low checks counted, they would outnumber the others and
    # become the reference.
    pytest.param([100] * 6 + [70] * 9, None, "regressed", 100, 6,
                 "-30.0% against its median of 6 checks .*since 2024-12-17 \\(9 checks\\)$",
                 id="stays regressed, the reference not dragged down"),
    pytest.param([100] * 6 + [70, 70, 97], None, "ok", 100, 6, "-3.0%",
                 id="back within its band"),
    pytest.param([100] * 6 + [70, None, 70], None, "regressed", 100, 6, "since 2024-12-17",
                 id="an absent week does not break the run"),
    pytest.param([100] * 7, {6: [70, 72, 100]}, "regressed", 100, 6,
                 "confirmed: 2 of 3 repeats", id="confirmed by repeats"),
    pytest.param([100] * 7, {6: [60, 100, 99]}, "ok", 100, 6, "-1.0%",
                 id="one bad repeat of three"),
    pytest.param([100, 100, 60], None, "suspect", 100, 2, "run it again",
                 id="young fleet: two earlier checks"),
    pytest.param([100, 60], None, "suspect", 100, 1, "noise not known yet",
                 id="second check: no noise known"),
    # A host that varies 20% from week to week: a drop of 25% lies within
    # three times its noise.
    pytest.param([100, 120, 85, 115, 90, 110, 75, 75], None, "ok", None, None,
                 "band \\d\\d\\.\\d%: 3 \u00d7 noise; noise \\d\\d\\.\\d%\\)$",
                 id="noisy host within its band"),
]


@pytest.mark.parametrize("figures, repeats, status, reference, checks, why", CASES)
def test_verdicts(figures, repeats, status, reference, checks, why):
    built = history.build(fleet(figures, repeats), 10)
    (record,) = [record for record in built.by_host["h"] if record.kind.key == "low_speed"]
    assert record.status == status, record.why
    assert built.status("h") == status
    if reference is not None:
        assert record.reference == pytest.approx(reference)
        assert record.checks == checks
    assert re.search(why, record.why), record.why
    assert record.regressed == (status == "regressed")
    if status in ("regressed", "suspect"):
        assert built.hosts[0] == "h"
    # Every steady host is ok.
    assert {built.status(host) for host in STEADY} == {"ok"}


def test_runs_of_a_day_are_repeats_and_another_root_is_another_check():
    runs = [make_run(0, {"a": 100}), make_run(0, {"a": 98}, hour=2),
            make_run(0, {"a": 90}, hour=1, root="other"), make_run(1, {"a": 80}),
            make_run(1, {"b": 100}, hour=1)]
    checks = history.group_checks(runs)
    assert [(check.root, check.label, len(check.runs)) for check in checks] == [
        ("root", "2024-11-05 09:00", 2), ("other", "2024-11-05 10:00", 1),
        ("root", "2024-11-12", 2)]
    built = history.build(list(reversed(runs)), 10)
    (a,) = [record for record in built.by_host["a"] if record.kind.key == "low_speed"]
    assert a.repeat_rates == [[100.0, 98.0], [90.0], [80.0]]
    assert a.rates == [99.0, 90.0, 80.0]
    assert (a.repeats, a.runs) == (1, 4)
    # b ran only in the latest check.
    assert built.status("b") == "new"
    gone = history.build([make_run(0, {"a": 100, "c": 100}), make_run(1, {"a": 100})], 10)
    assert gone.status("c") == "missing"
    assert gone.with_status("missing") == ["c"]
