"""The rule on one series of checks (rule.py), on figures made up in Python:
the noise and its blend with a prior, the band, the step test and what
confirms it, the drift test, dips, two levels, and what counts in the
reference."""

# ctest: no jobs (runs beside other tests)

import math
import random

import pytest

from vellastron_report import rule

QUIET = rule.Priors(2.0, 2.0, "class")
JUST_BELOW_90 = math.nextafter(90.0, 0.0)


def walk(figures, priors=QUIET, repeats=None, threshold=10.0):
    """Every check's verdict, figures[i] the figure of check i (repeats[i]
    its repeats where given)."""
    series = rule.Series(threshold)
    return [series.judge(figure, (repeats or {}).get(index, [figure]), priors, index)
            for index, figure in enumerate(figures)]


def statuses(verdicts):
    return "".join(verdict.status[0] for verdict in verdicts)


@pytest.mark.parametrize("rate, reference, band, below", [
    (90.0, 100.0, 10.0, False),          # on the band's edge: within it
    (JUST_BELOW_90, 100.0, 10.0, True),
    (None, 100.0, 10.0, False),          # the host did not run
    (math.nan, 100.0, 10.0, False),
    (50.0, 0.0, 10.0, False),
    (50.0, -100.0, 10.0, False),
    (50.0, None, 10.0, False),
    (50.0, math.inf, 10.0, False),
])
def test_below_the_band(rate, reference, band, below):
    assert rule.is_below(rate, reference, band) is below


@pytest.mark.parametrize("values, reference, noise", [
    ([], 100, None),
    ([1, 2], 0, None),
    ([1.0, 2.0], None, None),
    ([100.0, math.inf, math.inf], 100, None),
    ([100] * 12, 100, 0.0),
    # Few figures: their range stands in where the standard deviation of
    # two alike and one apart is near nothing.
    ([100, 100, 106], 100, 6 / 1.693),
    # One wild figure in ten is set aside.
    ([96, 97, 98, 99, 100, 100, 101, 102, 103, 40], 100, None),
])
def test_noise_is_a_spread_that_a_few_wild_figures_do_not_move(values, reference, noise):
    found = rule.noise_of(sorted(values), reference)
    if values and values[-1] == 40:
        tame = rule.noise_of(sorted(values[:-1] + [104]), reference)
        assert found == pytest.approx(tame, rel=0.35)
        assert found < 5
    else:
        assert found == (None if noise is None else pytest.approx(noise))


def test_noise_of_normal_figures_estimates_their_spread():
    generator = random.Random(3)
    estimates = [rule.noise_of(sorted(100 + 4 * generator.gauss(0, 1) for _ in range(20)), 100)
                 for _ in range(400)]
    assert sum(estimates) / len(estimates) == pytest.approx(4, rel=0.06)


@pytest.mark.parametrize("own, checks, prior, noise, source", [
    (None, 0, 3.0, 3.0, "prior"),
    (5.0, 1, 3.0, 3.0, "prior"),           # one check has no spread
    (5.0, 3, 3.0, 5.0, "own"),             # a noisy host is never held quieter
    (2.0, 6, 4.0, math.sqrt(0.5 * 4 + 0.5 * 16), "blend"),   # a quiet one leans on the prior
    (2.0, 60, 4.0, None, "blend"),
    (2.0, 6, None, 2.0, "own"),
])
def test_a_quiet_estimate_leans_on_the_prior_and_a_noisy_one_stands(own, checks, prior, noise,
                                                                    source):
    found, where = rule.blended(own, checks, prior)
    assert where == source
    if noise is not None:
        assert found == pytest.approx(noise)
    else:   # many checks: near its own
        assert own < found < own * 1.15


NOISES = rule.BAND_NOISES


@pytest.mark.parametrize("noise, checks, band, source", [
    (None, 0, 10, "threshold"), (2.0, 20, 10, "threshold"), (4.0, 0, 10, "threshold"),
    (6.0, 0, NOISES * 6, "noise"), (20.0, 0, NOISES * 20, "noise"),
    # A reference of two checks is itself unsure: the band widens.
    (4.0, 2, NOISES * 4 * math.sqrt(1 + math.pi / 4), "noise"),
])
def test_band_is_the_larger_of_threshold_and_the_noise_widened_for_few_checks(
        noise, checks, band, source):
    width, where = rule.band_of(10, noise, checks)
    assert (width, where) == (pytest.approx(band), source)


# The figures of one series, check by check (repeats where given), and the
# statuses it gets: o ok, s suspect, r regressed.
SERIES = [
    pytest.param([100, 101, 99, 100, 102, 98, 100, 60, 100, 101], None, "ooooooosoo",
                 id="one bad check comes back"),
    pytest.param([100, 101, 99, 100, 102, 98, 100, 70, 70, 70, 70], None, "ooooooosrrr",
                 id="a drop confirmed by the next check, and held"),
    pytest.param([100, 101, 99, 100, 102, 98, 100, 70, 70, 97], None, "ooooooosro",
                 id="back within its band"),
    pytest.param([100, 101, 99, 100, 102, 98, 100, 72], {7: [70, 72, 100]}, "ooooooor",
                 id="two of three repeats confirm at once"),
    pytest.param([100, 101, 99, 100, 102, 98, 100, 99], {7: [60, 99, 100]}, "oooooooo",
                 id="one bad repeat of three"),
    pytest.param([100, 60], None, "os", id="no noise known yet: suspect at most"),
    pytest.param([100, 101, 60, 60], None, "oosr", id="a young series confirms too"),
]


@pytest.mark.parametrize("figures, repeats, expected", SERIES)
def test_step_test(figures, repeats, expected):
    assert statuses(walk(figures, repeats=repeats)) == expected


def test_a_drop_that_lasts_is_never_absorbed():
    verdicts = walk([100, 101, 99, 100, 102, 98, 100] + [70] * 30)
    assert statuses(verdicts)[-30:] == "s" + "r" * 29
    latest = verdicts[-1]
    assert latest.reference == pytest.approx(100)
    assert latest.below_checks == 30 and latest.below_since == 7
    assert latest.test == rule.STEP and not latest.young


def test_a_young_reference_gives_way_to_what_follows():
    # The first two checks happened to be high: the host is held to them
    # once, then the level it really has becomes its reference.
    verdicts = walk([115, 114, 100, 100, 100, 101, 99, 100], priors=rule.Priors(3.0, 3.0))
    assert statuses(verdicts) == "oosroooo"
    assert verdicts[3].young
    # The same drop against a reference of many checks stays.
    held = walk([115, 114, 116, 115, 114, 115, 116, 100, 100, 100, 101, 99, 100],
                priors=rule.Priors(3.0, 3.0))
    assert statuses(held) == "ooooooosrrrrr"


def test_a_slow_drift_is_caught_against_a_reference_it_cannot_drag():
    generator = random.Random(5)
    steady = [100 * (1 + 0.02 * generator.gauss(0, 1)) for _ in range(12)]
    # 2% a check: each check stays inside the band of the one before.
    drifting = [100 * (1 - 0.02 * step) * (1 + 0.02 * generator.gauss(0, 1))
                for step in range(1, 15)]
    verdicts = walk(steady + drifting)
    found = next(index for index, verdict in enumerate(verdicts) if verdict.status == "regressed")
    assert found >= 12
    caught = verdicts[found]
    assert caught.test == rule.DRIFT and caught.drift is not None
    # Before the loss reaches 20%, at about its pace.
    assert (found - 11) * 2 < 20
    assert caught.drift.per_check == pytest.approx(2.0, abs=1.0)
    assert caught.drift.loss > 10
    # It stays regressed while it stays down.
    assert set(statuses(verdicts[found:])) == {"r"}


@pytest.mark.parametrize("pace, found", [(0.0, False), (1.0, False), (-1.0, True)])
def test_drift_only_of_a_decline(pace, found):
    generator = random.Random(11)
    figures = [100 * (1 + pace / 100 * index) * (1 + 0.03 * generator.gauss(0, 1))
               for index in range(40)]
    verdicts = walk(figures, priors=rule.Priors(3.0, 3.0))
    assert any(verdict.test == rule.DRIFT for verdict in verdicts) is found


def test_a_two_level_host_is_held_to_its_lower_level_and_does_not_flip():
    generator = random.Random(7)
    levels = [100 if generator.random() < 0.5 else 75 for _ in range(40)]
    figures = [level * (1 + 0.01 * generator.gauss(0, 1)) for level in levels]
    verdicts = walk(figures)
    later = statuses(verdicts[12:])
    assert "r" not in later
    assert verdicts[-1].lower_level == pytest.approx(75, rel=0.03)
    # A drop below the lower level is still caught.
    dropped = walk(figures + [55, 55])
    assert dropped[-1].status == "regressed"


def test_a_series_that_dips_is_asked_for_one_more_check():
    # Its class dips in 5% of its checks: two dips in a row are not enough.
    dipping = rule.Priors(2.0, 2.0, "class", dip_rate=0.05, run_dip_rate=0.05)
    figures = [100, 101, 99, 100, 102, 98, 100] * 2 + [60, 65, 100]
    assert statuses(walk(figures, priors=dipping))[-3:] == "sso"
    assert statuses(walk(figures + [60, 60, 60], priors=dipping))[-3:] == "ssr"
    # Without dips two confirm.
    assert statuses(walk(figures))[-3:] == "sro"


def test_dips_that_came_back_count_and_a_long_spell_does_not():
    series = rule.Series(10)
    for index, figure in enumerate([100, 101, 99, 100, 102, 98, 100, 60, 100]):
        series.judge(figure, [figure], QUIET, index)
    assert series.checks.dips == 1 and 60 in series.checks.ordered
    fixed = rule.Series(10)
    for index, figure in enumerate([100, 101, 99, 100, 102, 98, 100] + [60] * 6 + [100]):
        fixed.judge(figure, [figure], QUIET, index)
    # A fault of six checks that got fixed is not the host's nature.
    assert 60 not in fixed.checks.ordered and fixed.checks.dips == 0


@pytest.mark.parametrize("figures, lower", [
    ([100 + index % 5 for index in range(20)], None),
    ([75] * 6 + [100] * 14, 75),
    ([75] * 2 + [100] * 18, None),            # too few to be a level
    ([92] * 10 + [100] * 10, None),           # the gap is within the threshold
])
def test_two_levels_need_a_share_each_and_a_gap(figures, lower):
    found = rule.two_levels(sorted(figures), 10.0)
    assert (found[0] if found else None) == lower
