"""The arithmetic under the verdicts, on figures made up in Python (no MPI):
medians, ratios to a reference, who is slow against the phase's median, who
is below a history band, the noise and the fleet's floor under it. The
verdicts built on top are in test_verdict_rule.py."""

# ctest: no jobs (runs beside other tests)

import datetime
import math
import random
import re
import statistics

import pytest

from vellastron_report import analysis, history, model
from vellastron_report.model import PHASES

INF, NAN = math.inf, math.nan
JUST_BELOW_90 = math.nextafter(90.0, 0.0)


@pytest.mark.parametrize("values, expected", [
    ([3.0], 3.0),
    ([5.0, 1.0, 3.0], 3.0),                  # odd count, unsorted
    ([4.0, 1.0, 3.0, 2.0], 2.5),             # even count: the mean of the middle two
    ([1.0, 2.0, 2.0, 9.0], 2.0),             # a tie in the middle
    ([7.0, 7.0, 7.0, 7.0], 7.0),
    ([-4.0, -2.0], -3.0),
    ([], None),
    ([NAN, NAN], None),                      # nothing that is a number
    ([NAN, 1.0, NAN, 3.0, 2.0], 2.0),        # nan takes no part
    ([1.0, INF, INF], INF),
    ([1.0, 2.0, INF, INF], INF),             # even, infinite middle pair: not nan
    ([-INF, 0.0, 5.0], 0.0),                 # infinities sort like any other rate
], ids=lambda value: repr(value))
def test_median(values, expected):
    assert analysis.median(values) == expected
    assert analysis.median(iter(values)) == expected   # any iterable, read once


def test_median_of_a_sorted_list_is_the_textbook_median():
    """median_of_sorted, which the history and its noise use, on lists of
    every length, with many ties."""
    shuffle = random.Random(24)
    for length in range(1, 40):
        values = sorted(float(shuffle.randint(0, 6)) for _ in range(length))
        assert analysis.median_of_sorted(values) == statistics.median(values), values
    assert analysis.median_of_sorted([]) is None


@pytest.mark.parametrize("rate, reference, expected", [
    (50.0, 100.0, 0.5),
    (0.0, 100.0, 0.0),
    (INF, 100.0, INF),
    (100.0, -50.0, -2.0),   # the plain quotient: only verdicts refuse such a median
    (50.0, None, None),
    (50.0, 0.0, None),
    (50.0, -0.0, None),
    (50.0, INF, None),
    (50.0, NAN, None),
    (NAN, 100.0, None),
])
def test_relative(rate, reference, expected):
    assert analysis.relative(rate, reference) == expected


@pytest.mark.parametrize("old, new, expected", [
    (100.0, 90.0, -10.0),
    (80.0, 100.0, 25.0),
    (100.0, 100.0, 0.0),
    (None, 100.0, None),
    (100.0, None, None),
    (0.0, 100.0, None),
    (100.0, INF, None),      # no finite change
    (100.0, NAN, None),
])
def test_percent_change(old, new, expected):
    found = analysis.percent_change(old, new)
    assert found == (None if expected is None else pytest.approx(expected))


@pytest.mark.parametrize("rate, reference, threshold, slow", [
    (90.0, 100.0, 10, False),            # exactly the threshold below: not more
    (JUST_BELOW_90, 100.0, 10, True),
    (100.0, 100.0, 0, False),
    (math.nextafter(100.0, 0.0), 100.0, 0, True),
    (150.0, 100.0, 10, False),
    (-INF, 100.0, 10, True),
    (0.0, 100.0, 99.9, True),
    (NAN, 100.0, 10, False),             # not a number: never slow
    (1.0, 0.0, 10, False),               # a median that compares nothing
    (-5.0, -1.0, 10, False),
    (1.0, INF, 10, False),
    (1.0, None, 10, False),
])
def test_slow_is_more_than_the_threshold_below_a_usable_median(rate, reference, threshold,
                                                               slow):
    assert analysis.is_slow(rate, reference, threshold) is slow


def run_of(workers, started=None):
    """A run whose workers, (host, rate) in rank order, have the same rate
    in every phase."""
    baseline = {kind.key: model.Measurement(1.0, 50.0) for kind in PHASES}
    phases = [model.Phase(kind, [model.Worker(rank, host, 1.0, rate)
                                 for rank, (host, rate) in enumerate(workers, start=1)],
                          model.Summary(0.0, None, 0.0, 0.0, None)) for kind in PHASES]
    return model.Run("run.txt", "results file", "root", started, len(workers) + 1, baseline,
                     phases)


def verdicts(found):
    """(host, ranks, scope, median held against) of the first phase's slow."""
    return [(slow.host, slow.ranks, slow.scope, slow.median) for slow in found.slow
            if slow.phase.kind is PHASES[0]]


def test_a_slow_host_is_named_once_and_a_slow_worker_of_a_healthy_host_alone():
    run = run_of([("a", 100.0), ("a", 100.0), ("b", 80.0), ("b", 84.0),
                  ("c", 100.0), ("c", 100.0), ("c", 70.0), ("d", 100.0), ("e", 90.0)])
    found = analysis.slow_hosts(run, 10)
    # The phase's median is 100; b's median, 82, is slow; e, exactly 10%
    # below, is not; c's median is 100, but its rank 7 is slow on its own.
    assert verdicts(found) == [("b", [3, 4], "host", 100.0), ("c", [7], "worker", 100.0)]
    assert found.hosts == ["a", "b", "c", "d", "e"] and found.unusable == []
    assert [(item.worker.rank, item.median) for item in analysis.slow_workers(run, 10)
            if item.phase.kind is PHASES[0]] == [(3, 100.0), (4, 100.0), (7, 100.0)]


def test_hosts_are_held_against_the_median_of_their_hardware_class():
    run = run_of([("big1", 200.0), ("big2", 196.0), ("big3", 150.0),
                  ("small1", 100.0), ("small2", 100.0), ("small3", 95.0)])
    classes = {"big1": "big", "big2": "big", "big3": "big"}
    assert analysis.class_medians(run.phases[0], classes) == {"big": 196.0, "": 100.0}
    found = analysis.slow_hosts(run, 10, classes)
    assert verdicts(found) == [("big3", [3], "host", 196.0)]
    assert found.classes["big3"] == "big" and found.classes["small3"] == ""
    # Held against one median over all six (147.5), the small hosts are slow.
    assert [slow[0] for slow in verdicts(analysis.slow_hosts(run, 10))] == [
        "small1", "small2", "small3"]


@pytest.mark.parametrize("rates", [[0.0, 0.0, 5.0], [-3.0, -2.0, 1.0], [INF, INF, 1.0],
                                   [NAN, NAN]])
def test_a_median_that_compares_nothing_names_no_one_and_is_reported(rates):
    run = run_of([("h%d" % index, rate) for index, rate in enumerate(rates)])
    found = analysis.slow_hosts(run, 10)
    assert found.slow == []
    assert len(found.unusable) == len(PHASES)
    assert analysis.slow_workers(run, 10) == []


DAY = datetime.datetime(2024, 11, 5, 9, 0)
# Five hosts whose weekly figures wander by several percent: the fleet's
# median noise is about 6%, its band three times that.
WANDERING = {"w%d" % host: [100.0 + ((week * 7 + host * 3) % 11 - 5) * 1.5
                            for week in range(8)] for host in range(5)}


def test_a_quiet_host_leans_on_the_fleets_noise_for_its_few_checks():
    """h has varied by nothing in seven checks: it is held to a noise between
    its own and the fleet's typical host's, nearer the fleet's the fewer
    checks it has. A 25% drop is beyond that band, a 6% one within it."""
    for drop, status in ((0.75, "suspect"), (0.94, "ok")):
        runs = []
        for week in range(8):
            workers = [(host, figures[week]) for host, figures in WANDERING.items()]
            workers.append(("h", 100.0 * drop if week == 7 else 100.0))
            runs.append(run_of(workers, DAY + datetime.timedelta(weeks=week)))
        built = history.build(runs, 10)
        (record,) = [record for record in built.by_host["h"] if record.kind is PHASES[1]]
        assert record.own_noise_percent == 0.0
        typical = record.verdict.prior_noise
        assert record.noise_source == "blend" and 0 < record.noise_percent < typical
        assert record.status == status, record.why
        assert re.search(r"noise \d\.\d%: its own 0\.0% over 7 checks, leaning on the "
                         r"fleet's typical \d\.\d%", record.why)
