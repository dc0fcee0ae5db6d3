"""The rule behind every verdict: one series of figures (a host's, or a
hardware class's levels, in one phase), judged check by check, oldest first.

A check's figure is the median of its repeats. Each check is held against
the last WINDOW checks before it that count:
- the reference is their median;
- the noise is their spread in percent of the reference: the standard
  deviation of all but the lowest and highest TRIM of them, scaled to what
  it is for normally spread figures (a few dips do not move it, and it
  wastes fewer checks than the median absolute deviation); of a few checks,
  their range where it says more; and never less than the spread of the
  single runs allows for the median of a check's repeats. Where it is lower
  than the prior (its class's typical noise, or the fleet's), the two are
  blended, the prior weighing as PRIOR_CHECKS checks: a quiet estimate from a
  few checks is not trusted, a noisy one is;
- the band is the larger of the threshold and BAND_NOISES times the noise,
  widened for a reference of few checks by the uncertainty of their median.

Step test. A check below the band is suspect. It is confirmed, and the
series regressed, when CONFIRMING_CHECKS checks in a row are below, or when
CONFIRMING_REPEATS of the check's repeats are each below the band that the
noise of single runs gives. Where checks dip below the band and come back
more often than STRICT_DIP_RATE (its class's rate, or its own once it has
shown DIP_CHECKS dips; single runs: STRICT_RUN_DIP_RATE), two dips in a row
would come more than once in 1000 checks, and one more is asked for:
STRICT_CHECKS in a row, or every one of at least STRICT_CHECKS repeats. A
series whose checks fall into two levels (each with TWO_LEVEL_SHARE of them
and TWO_LEVEL_CHECKS at least, the gap wider than the threshold and than
TWO_LEVEL_GAP_NOISES times the levels' own noise), as a host's does whose
memory lands on either of two NUMA nodes, is held to its lower level.

Drift test. A slow decline stays inside the band week after week, and the
band widens as it counts, so each check's shortfall against a frozen
reference (the reference and noise when the decline began) is summed, a
check's share capped at DRIFT_CAP noises, less DRIFT_ALLOWANCE noises a
check. The series has regressed by drift, found on a check within the band,
when the sum passes DRIFT_LIMIT noises, the decline's pace (the median of
the slopes between its checks, a check below the band counting at the
band's edge) is DRIFT_PACE_ERRORS times its standard error, and the line of
that pace stands more than the threshold and DRIFT_LOSS_NOISES noises below
the frozen reference at the latest check. It holds until the last
DRIFT_HOLD_CHECKS checks are back within half the threshold.

What counts. Checks below the band wait. When the series comes back within
the band after at most SHORT_SPELL of them, they were dips, and count from
then on, so that a noisy series learns its own spread; a longer spell was a
fault that got fixed, and does not count, unless a second long spell comes
and goes: a level the series keeps returning to is its own. While the series
stays low, its checks never count: a drop that lasts stays regressed instead
of dragging its reference down until it is absorbed. The one exception is a
reference of fewer than MATURE_CHECKS checks: a drop confirmed against it
counts, so that a series whose first checks happened to be high is not held
for ever to a level it never really had.

While no noise is known at all, or the reference is a single check, a drop
is suspect at most.
"""

import bisect
import functools
import math
import statistics
from array import array
from dataclasses import dataclass, fields
from typing import Any, List, Optional, Sequence, Tuple

from .analysis import median_of_sorted

OK, SUSPECT, REGRESSED = "ok", "suspect", "regressed"
STEP, DRIFT = "step", "drift"

# 1.4826 times the median absolute deviation estimates the standard deviation
# of normally spread figures.
MAD_TO_SIGMA = 1.4826
# The expected range of n normal figures in standard deviations, for the few
# checks whose trimmed spread is unsteady.
RANGE_TO_SIGMA = {2: 1.128, 3: 1.693, 4: 2.059, 5: 2.326, 6: 2.534, 7: 2.704, 8: 2.847,
                  9: 2.970}
TRIM = 0.1
# The median of k normal figures spreads about 1.2533 / sqrt(k) times as wide.
MEDIAN_SPREAD = 1.2533
WINDOW = 26                 # checks that the reference and the noise come from
PRIOR_CHECKS = 6            # the prior's weight in the blend, in checks
HOST_NOISE_CHECKS = 4       # a series' own noise is reported from this many checks
BAND_NOISES = 2.5
CONFIRMING_CHECKS = 2
CONFIRMING_REPEATS = 2
STRICT_CHECKS = 3
MIN_CONFIRMING_CHECKS = 2
MATURE_CHECKS = 4
SHORT_SPELL = 3
TWO_LEVEL_SHARE = 0.2
TWO_LEVEL_CHECKS = 3
TWO_LEVEL_GAP_NOISES = 4
DIP_CHECKS = 3
STRICT_DIP_RATE = 0.025
STRICT_RUN_DIP_RATE = 0.012
DRIFT_ALLOWANCE = 0.5
DRIFT_LIMIT = 5.0
DRIFT_CAP = 2.5
DRIFT_RECENT = 4
DRIFT_HOLD_CHECKS = 3
DRIFT_MIN_CHECKS = 8
DRIFT_LOSS_NOISES = 2.5
DRIFT_PACE_CHECKS = 26
DRIFT_PACE_ERRORS = 2.0


def usable(reference: Optional[float]) -> bool:
    """Whether a reference can serve to compare figures with: a finite
    positive number."""
    return reference is not None and math.isfinite(reference) and reference > 0


def noise_of(ordered: Sequence[float], reference: Optional[float]) -> Optional[float]:
    """The spread of the sorted figures, in percent of reference, as an
    estimate of their standard deviation that a few bad ones do not move:
    the standard deviation of the figures left when TRIM of them at each end
    are set aside, scaled to what it is for normally spread figures. None
    when that has no meaning."""
    if not ordered or reference is None or not usable(reference):
        return None
    count = len(ordered)
    cut = int(TRIM * count)
    kept = ordered[cut:count - cut]
    if not all(map(math.isfinite, kept)):
        return None
    if len(kept) < 2:
        return 0.0
    mean = math.fsum(kept) / len(kept)
    spread = math.sqrt(math.fsum([(value - mean) ** 2 for value in kept]) / (len(kept) - 1))
    if cut:
        spread /= _trimmed_spread(cut / float(count))
    # Of a few figures, the spread can come out near nothing by chance; their
    # range then stands in where it says more.
    if count in RANGE_TO_SIGMA:
        spread = max(spread, (ordered[-1] - ordered[0]) / RANGE_TO_SIGMA[count])
    return spread / reference * 100


@functools.lru_cache(maxsize=None)
def _trimmed_spread(share: float) -> float:
    """The standard deviation of a normal distribution cut at its share and
    1 - share quantiles, in standard deviations of the whole."""
    edge = statistics.NormalDist().inv_cdf(1 - share)
    density = math.exp(-edge * edge / 2) / math.sqrt(2 * math.pi)
    return math.sqrt(1 - 2 * edge * density / (1 - 2 * share))


def blended(own: Optional[float], checks: int, prior: Optional[float]
            ) -> Tuple[Optional[float], str]:
    """(the noise a series is held to, where it comes from: "own", "prior" or
    "blend"): its own where that is higher than the prior, else the two
    blended by their weights in checks."""
    if own is None or checks < 2:
        return prior, "prior"
    if prior is None or own >= prior:
        return own, "own"
    weight = checks / float(checks + PRIOR_CHECKS)
    return math.sqrt(weight * own ** 2 + (1 - weight) * prior ** 2), "blend"


def band_of(threshold: float, noise: Optional[float], checks: int = 0) -> Tuple[float, str]:
    """(band percent, "threshold" or "noise"): the larger of the threshold and
    BAND_NOISES times the noise, widened for a reference of few checks by the
    uncertainty of their median (a figure less the median of n others
    spreads sqrt(1 + pi / 2n) times as wide as the figure)."""
    widening = math.sqrt(1 + math.pi / (2 * checks)) if checks > 0 else 1.0
    if noise is not None and BAND_NOISES * noise * widening > threshold:
        return BAND_NOISES * noise * widening, "noise"
    return threshold, "threshold"


def _dip_rate(dips: int, count: int, prior: Optional[float]) -> float:
    """How often a series dips: its class's rate, or its own where it has
    shown DIP_CHECKS dips or more and they are more frequent."""
    own = dips / float(count) if count and dips >= DIP_CHECKS else 0.0
    return max(own, prior or 0.0)


def is_below(figure: Optional[float], reference: Optional[float], band: float) -> bool:
    return (figure is not None and reference is not None and usable(reference)
            and not math.isnan(figure) and figure < reference * (1 - band / 100.0))


def two_levels(ordered: Sequence[float], threshold: float
               ) -> Optional[Tuple[float, Optional[float], int]]:
    """(the lower level, its noise, how many figures it holds) of sorted
    figures that fall into two
    levels, or None: each level holds TWO_LEVEL_SHARE of them (and at least
    TWO_LEVEL_CHECKS), and the gap between them is wider than the threshold
    and than BAND_NOISES times the wider level's noise."""
    count = len(ordered)
    least = max(TWO_LEVEL_CHECKS, int(math.ceil(TWO_LEVEL_SHARE * count)))
    best: Optional[Tuple[float, int]] = None
    for split in range(least, count - least + 1):
        low, high = ordered[split - 1], ordered[split]
        if low > 0 and math.isfinite(high):
            gap = (high / low - 1) * 100
            if best is None or gap > best[0]:
                best = (gap, split)
    # No wider than the threshold: one level, whatever the levels' noise.
    if best is None or best[0] <= threshold:
        return None
    gap, split = best
    lower, upper = ordered[:split], ordered[split:]
    lower_level, upper_level = median_of_sorted(lower), median_of_sorted(upper)
    noises = [noise_of(lower, lower_level), noise_of(upper, upper_level)]
    if lower_level is None or None in noises:
        return None
    spread = max(noise for noise in noises if noise is not None)
    if gap <= max(threshold, TWO_LEVEL_GAP_NOISES * spread):
        return None
    return lower_level, noises[0], len(lower)


def percent_change(old: Optional[float], new: Optional[float]) -> Optional[float]:
    """The change from old to new in percent, or None when it has no meaning."""
    if old is None or new is None or math.isnan(new) or not usable(old):
        return None
    ratio = new / old
    return (ratio - 1) * 100 if math.isfinite(ratio) else None


@dataclass
class Priors:
    """What a series is held to while its own checks are few."""
    noise: Optional[float] = None       # percent, of a check
    run_noise: Optional[float] = None   # percent, of a single run
    source: str = ""                    # "class", "fleet", or "" for none
    dip_rate: Optional[float] = None    # how often its peers' checks dip
    run_dip_rate: Optional[float] = None


@dataclass
class Drift:
    """A drift found: the loss against the frozen reference, over how many
    checks, and at what pace."""
    loss: float                 # percent, positive: the median of the last checks below
    checks: int                 # checks since the decline began
    per_check: float            # percent a check
    reference: float            # the frozen reference
    since: int                  # the series' index of the decline's first check


@dataclass
class Verdict:
    """One check of a series, judged."""
    index: int                          # the check's place in the series
    figure: Optional[float]
    status: str = OK
    test: str = ""                      # STEP or DRIFT when regressed
    reference: Optional[float] = None
    change: Optional[float] = None      # percent against the reference
    noise: Optional[float] = None       # the noise the band comes from
    own_noise: Optional[float] = None   # the series' own, from its checks
    prior_noise: Optional[float] = None
    prior_source: str = ""
    noise_source: str = "prior"         # "own", "prior" or "blend"
    band: float = 0.0
    band_source: str = "threshold"
    run_band: Optional[float] = None    # the band of a single run
    checks: int = 0                     # checks the reference comes from
    repeats: int = 0
    repeats_below: int = 0
    below: bool = False
    below_checks: int = 0               # checks in a row below the band, this one included
    below_since: Optional[int] = None   # the first of them
    needed: int = CONFIRMING_CHECKS     # checks in a row that confirm
    needed_repeats: int = CONFIRMING_REPEATS
    dips: int = 0                       # counted checks below the band: dips it came back from
    run_dips: int = 0                   # the same of single runs
    dip_rate: float = 0.0               # how often it dips, by its own checks or its class's
    run_dip_rate: float = 0.0
    lower_level: Optional[float] = None  # the lower of two levels it is held to
    held_to: Optional[float] = None     # the reference, or its lower level
    lower_checks: int = 0               # the checks at its lower level
    young: bool = False                 # a drop confirmed against a young reference
    drift: Optional[Drift] = None


def _pace(shortfalls: Sequence[float]) -> float:
    """How much a check a decline loses: the median of the slopes between
    every two of its checks (the last DRIFT_PACE_CHECKS), robust to a bad one."""
    values = list(shortfalls)[-DRIFT_PACE_CHECKS:]
    slopes = sorted((values[later] - values[earlier]) / (later - earlier)
                    for earlier in range(len(values)) for later in range(earlier + 1, len(values)))
    return median_of_sorted(slopes) or (values[-1] if values else 0.0)


def _line(shortfalls: Sequence[float]) -> Tuple[float, float]:
    """(the pace of a decline, its loss now): the line of that pace through
    the shortfalls, at the latest check (the median of where each puts it,
    a bad one aside)."""
    pace = _pace(shortfalls)
    recent = list(shortfalls)[-DRIFT_PACE_CHECKS:]
    loss = median_of_sorted(sorted(value + pace * (len(recent) - 1 - index)
                                   for index, value in enumerate(recent))) or 0.0
    return pace, loss


def _scatter(shortfalls: Sequence[float], pace: float) -> float:
    """How far the shortfalls scatter about the line of their pace (its level
    the median of where each puts it): 1.4826 times the median absolute
    residual. A decline keeps close to its line; two levels do not."""
    values = list(shortfalls)[-DRIFT_PACE_CHECKS:]
    offsets = sorted(value - pace * index for index, value in enumerate(values))
    middle = median_of_sorted(offsets) or 0.0
    return MAD_TO_SIGMA * (median_of_sorted(sorted(abs(offset - middle)
                                                   for offset in offsets)) or 0.0)


def _pace_error(noise: float, checks: int) -> float:
    """The standard error of a pace fitted to checks figures of noise: that
    of a least-squares slope, a tenth wider for the median of slopes."""
    if checks < 3:
        return math.inf
    return 1.1 * noise * math.sqrt(12.0 / (checks ** 3 - checks))


class _Window:
    """The last figures that count, in order and sorted, and how many of them
    were dips: below the band when they were judged. Kept as arrays: a fleet
    of thousands of hosts holds six windows per host."""
    __slots__ = ("size", "values", "flags", "ordered", "dips", "version")

    def __init__(self, size: int) -> None:
        self.size = size
        self.values = array("d")     # in order
        self.flags = bytearray()     # 1 where the figure was a dip, in order
        self.ordered = array("d")    # sorted
        self.dips = 0
        self.version = 0             # changes whenever the figures do

    def add(self, value: float, dipped: bool = False) -> None:
        if math.isnan(value):
            return
        self.version += 1
        self.values.append(value)
        self.flags.append(dipped)
        self.dips += dipped
        bisect.insort(self.ordered, value)
        if len(self.values) > self.size:
            gone = self.values.pop(0)
            self.dips -= self.flags.pop(0)
            del self.ordered[bisect.bisect_left(self.ordered, gone)]


class Series:
    """One series, judged check by check: judge() each check in order."""

    def __init__(self, threshold: float) -> None:
        self.threshold = threshold
        self.checks = _Window(WINDOW)
        self.runs = _Window(WINDOW * 3)
        # The checks below the band, not counted yet, each with its repeats
        # and which of them were below a single run's band.
        self.waiting: List[Tuple[float, Sequence[float], List[bool]]] = []
        # A long spell below that ended: a fault fixed, unless another follows.
        self.set_aside: List[Tuple[float, Sequence[float], List[bool]]] = []
        self.below_run = 0
        self.below_since: Optional[int] = None
        self.seen = 0
        # The drift test's state.
        self.sum = 0.0
        self.frozen: Optional[Tuple[float, float, int]] = None   # reference, noise, first index
        self.drifted = False
        self.spell: List[float] = []   # the shortfalls since the sum began
        self.edged: List[float] = []   # the same, none beyond the band of its check
        self.found: Optional[Drift] = None
        self.latest: Optional[Verdict] = None
        self._checks_noise: Optional[Tuple[int, Optional[float]]] = None
        self._runs_noise: Optional[Tuple[Tuple[int, int], Optional[float]]] = None

    def _count(self, figure: float, repeats: Sequence[float], dipped: bool,
               runs_dipped: Sequence[bool]) -> None:
        self.checks.add(figure, dipped)
        for value, run_dipped in zip(repeats, runs_dipped):
            self.runs.add(value, run_dipped)

    def checks_noise(self) -> Optional[float]:
        """noise_of the checks that count, against their median; kept until
        they change, since the next check asks for it again."""
        if self._checks_noise is None or self._checks_noise[0] != self.checks.version:
            self._checks_noise = (self.checks.version, noise_of(
                self.checks.ordered, median_of_sorted(self.checks.ordered)))
        return self._checks_noise[1]

    def runs_noise(self) -> Optional[float]:
        """noise_of the runs that count, against the checks' median."""
        version = (self.checks.version, self.runs.version)
        if self._runs_noise is None or self._runs_noise[0] != version:
            self._runs_noise = (version, noise_of(self.runs.ordered,
                                                  median_of_sorted(self.checks.ordered)))
        return self._runs_noise[1]

    def _noises(self) -> Tuple[Optional[float], Optional[float]]:
        """The noise of the checks and of single runs, against the reference."""
        noise = self.checks_noise()
        runs, checks = len(self.runs.ordered), len(self.checks.ordered)
        if runs == checks:
            return noise, noise   # one run per check: the runs are the checks
        run_noise = self.runs_noise()
        if noise is not None and run_noise is not None:
            # The median of k runs spreads at least 1.2533 / sqrt(k) times as
            # wide as one run: a check is never held quieter than its runs say.
            noise = max(noise, MEDIAN_SPREAD * run_noise / math.sqrt(runs / float(checks)))
        return noise, run_noise

    def judge(self, figure: Optional[float], repeats: Sequence[float], priors: Priors,
              index: int) -> Verdict:
        """Judges the next check, figure the median of repeats (None or nan:
        no figure), and takes it into the series."""
        repeats = [value for value in repeats if not math.isnan(value)]
        verdict = Verdict(index, figure, repeats=len(repeats))
        self.latest = verdict
        if figure is None or math.isnan(figure):
            return verdict
        self.seen += 1
        reference = median_of_sorted(self.checks.ordered)
        count = len(self.checks.ordered)
        if reference is None or not usable(reference):
            self._settle(verdict, figure, repeats)
            return verdict
        own, own_runs = self._noises()
        noise, source = blended(own, count, priors.noise)
        run_noise, _ = blended(own_runs, count, priors.run_noise)
        band, band_source = band_of(self.threshold, noise, count)
        run_band = band_of(self.threshold, run_noise, count)[0] if run_noise is not None \
            else band
        verdict.reference, verdict.checks = reference, count
        verdict.change = percent_change(reference, figure)
        verdict.noise, verdict.own_noise, verdict.noise_source = noise, own, source
        verdict.prior_noise, verdict.prior_source = priors.noise, priors.source
        verdict.band, verdict.band_source, verdict.run_band = band, band_source, run_band

        held_to = reference
        lower = two_levels(self.checks.ordered, self.threshold)
        if lower is not None:
            # Held to its lower level, with the band of that level's own spread.
            held_to, level_noise, verdict.lower_checks = lower
            verdict.lower_level = held_to
            noise, source = blended(level_noise, count, priors.noise)
            band, band_source = band_of(self.threshold, noise, count)
            run_band = max(run_band, band)
            verdict.noise, verdict.noise_source = noise, source
            verdict.band, verdict.band_source, verdict.run_band = band, band_source, run_band
        verdict.held_to = held_to
        verdict.dips, verdict.run_dips = self.checks.dips, self.runs.dips
        verdict.dip_rate = _dip_rate(self.checks.dips, count, priors.dip_rate)
        verdict.run_dip_rate = _dip_rate(self.runs.dips, len(self.runs.ordered),
                                         priors.run_dip_rate)
        verdict.below = is_below(figure, held_to, band)
        verdict.repeats_below = sum(is_below(value, held_to, run_band) for value in repeats)
        # Two dips in a row come rate squared of the time, and two of three
        # repeats three times that: past STRICT_DIP_RATE and
        # STRICT_RUN_DIP_RATE that is about 1 in 1000, and one more is asked for.
        if verdict.dip_rate >= STRICT_DIP_RATE:
            verdict.needed = STRICT_CHECKS
        if verdict.run_dip_rate >= STRICT_RUN_DIP_RATE:
            verdict.needed_repeats = max(STRICT_CHECKS, len(repeats))
        if verdict.below:
            if self.below_run == 0:
                self.below_since = index
            self.below_run += 1
            verdict.below_checks, verdict.below_since = self.below_run, self.below_since
            sound = noise is not None and count >= MIN_CONFIRMING_CHECKS
            if sound and (self.below_run >= verdict.needed
                          or verdict.repeats_below >= verdict.needed_repeats):
                verdict.status, verdict.test = REGRESSED, STEP
            else:
                verdict.status = SUSPECT
        if len(self.waiting) > SHORT_SPELL and not verdict.below and not self.drifted:
            # Back from a long spell below the band: that was a drop and its
            # end, which the step test judged; a decline is summed from here.
            self._restart()
        if lower is None:
            # A decline needs one level to be measured from.
            self._drift(verdict, figure, reference, noise, count)
        self._settle(verdict, figure, repeats)
        return verdict

    def _drift(self, verdict: Verdict, figure: float, reference: float,
               noise: Optional[float], count: int) -> None:
        """The drift test: the cumulative shortfall against a frozen reference."""
        if noise is None or noise <= 0 or count < DRIFT_MIN_CHECKS or not math.isfinite(figure):
            return
        frozen_reference, frozen_noise, first = self.frozen or (reference, noise, verdict.index)
        shortfall = (frozen_reference - figure) / frozen_reference * 100
        cap = DRIFT_CAP * frozen_noise
        total = max(0.0, self.sum + max(-cap, min(cap, shortfall))
                    - DRIFT_ALLOWANCE * frozen_noise)
        if total == 0.0:
            self._restart()
            return
        if self.frozen is None:
            self.frozen = (frozen_reference, frozen_noise, first)
        self.sum = total
        # To find a decline, a check below the band counts at the band's edge
        # at most: how far a dip falls says nothing of a decline. What is
        # reported is the loss as it is.
        self.spell.append(shortfall)
        self.edged.append(min(shortfall, max(self.threshold, verdict.band)))
        pace, loss = _line(self.edged)
        # Found, on a check within the band (below it the step test judges):
        # the sum is beyond chance, the decline's pace too, and the loss now
        # is more than the threshold and than chance.
        found = (not verdict.below and total > DRIFT_LIMIT * frozen_noise
                 and loss > max(self.threshold, DRIFT_LOSS_NOISES * frozen_noise)
                 and len(self.spell) >= DRIFT_RECENT
                 and pace > DRIFT_PACE_ERRORS * _pace_error(
                     max(frozen_noise, _scatter(self.edged, pace)), len(self.edged)))
        # Once found, it holds until the last checks are back within half the
        # threshold (the line of the decline would go on falling).
        latest = median_of_sorted(sorted(self.spell[-DRIFT_HOLD_CHECKS:])) or 0.0
        if found or (self.drifted and latest > self.threshold / 2):
            pace, loss = _line(self.spell)
            verdict.drift = self.found = Drift(loss, verdict.index - first + 1, pace,
                                               frozen_reference, first)
            # A decline found first stays a drift when it falls below the band.
            if verdict.status != REGRESSED or self.drifted:
                verdict.status, verdict.test = REGRESSED, DRIFT
            self.drifted = True
        elif self.drifted:
            # Back: the decline is over, the sum starts again.
            self._restart()

    def _restart(self) -> None:
        self.sum, self.frozen, self.drifted, self.found = 0.0, None, False, None
        self.spell, self.edged = [], []

    def _settle(self, verdict: Verdict, figure: float, repeats: Sequence[float]) -> None:
        """Takes the judged check into the series: what counts, and when."""
        runs_below = [verdict.reference is not None and verdict.run_band is not None
                      and is_below(value, verdict.held_to, verdict.run_band)
                      for value in repeats]
        if not verdict.below:
            self.below_run, self.below_since = 0, None
            if self.waiting and len(self.waiting) <= SHORT_SPELL:
                spells = [self.waiting]
            elif self.waiting and self.set_aside:
                # Low again for long, and back again: a level it keeps
                # returning to is its nature, not a fault that was fixed.
                spells, self.set_aside = [self.set_aside, self.waiting], []
            else:
                spells, self.set_aside = [], self.waiting or self.set_aside
            for spell in spells:
                for value, values, flags in spell:
                    self._count(value, values, True, flags)
            self.waiting = []
            # A check that drifted counts nowhere, as a confirmed drop.
            if verdict.status != REGRESSED:
                self._count(figure, repeats, False, runs_below)
            return
        self.waiting.append((figure, repeats, runs_below))
        if verdict.status == REGRESSED and verdict.checks < MATURE_CHECKS:
            verdict.young = True
            for value, values, flags in self.waiting:
                self._count(value, values, False, flags)
            self.waiting = []


# --- a series as plain values, for the cache ---------------------------------------

_VERDICT_FIELDS = [item.name for item in fields(Verdict)]
_DRIFT_FIELDS = [item.name for item in fields(Drift)]


def verdict_plain(verdict: Optional[Verdict]) -> Optional[Tuple[Any, ...]]:
    """A verdict as a tuple of plain values (its drift a tuple too)."""
    if verdict is None:
        return None
    values = [getattr(verdict, name) for name in _VERDICT_FIELDS]
    drift = verdict.drift
    values[-1] = None if drift is None else tuple(getattr(drift, name) for name in _DRIFT_FIELDS)
    return tuple(values)


def verdict_of(plain: Optional[Sequence[Any]]) -> Optional[Verdict]:
    if plain is None:
        return None
    values = dict(zip(_VERDICT_FIELDS, plain))
    if values["drift"] is not None:
        values["drift"] = Drift(*values["drift"])
    return Verdict(**values)


def _window_plain(window: _Window) -> Tuple[Any, ...]:
    return (window.size, window.values.tobytes(), bytes(window.flags),
            window.ordered.tobytes(), window.dips)


def _window_of(plain: Sequence[Any]) -> _Window:
    size, values, flags, ordered, dips = plain
    window = _Window(size)
    window.values.frombytes(values)
    window.flags[:] = flags
    window.ordered.frombytes(ordered)
    window.dips = dips
    if not len(window.values) == len(window.flags) == len(window.ordered) <= size:
        raise ValueError("a window whose parts differ in size")
    return window


def _spells(spells: Sequence[Tuple[float, Sequence[float], List[bool]]]) -> List[Any]:
    return [(figure, list(repeats), list(flags)) for figure, repeats, flags in spells]


def series_plain(series: Series) -> Tuple[Any, ...]:
    """Everything a series holds, as plain values, copied: Series.judge goes
    on from series_of it as it would from the series."""
    found = series.found
    return (series.threshold, _window_plain(series.checks), _window_plain(series.runs),
            _spells(series.waiting), _spells(series.set_aside), series.below_run,
            series.below_since, series.seen, series.sum, series.frozen, series.drifted,
            list(series.spell), list(series.edged),
            None if found is None else tuple(getattr(found, name) for name in _DRIFT_FIELDS),
            verdict_plain(series.latest))


def series_of(plain: Sequence[Any]) -> Series:
    (threshold, checks, runs, waiting, set_aside, below_run, below_since, seen, total, frozen,
     drifted, spell, edged, found, latest) = plain
    series = Series(threshold)
    series.checks, series.runs = _window_of(checks), _window_of(runs)
    series.waiting = [(figure, list(repeats), list(flags)) for figure, repeats, flags in waiting]
    series.set_aside = [(figure, list(repeats), list(flags))
                        for figure, repeats, flags in set_aside]
    series.below_run, series.below_since, series.seen = below_run, below_since, seen
    series.sum = total
    series.frozen = None if frozen is None else tuple(frozen)  # type: ignore[assignment]
    series.drifted, series.spell, series.edged = drifted, list(spell), list(edged)
    series.found = None if found is None else Drift(*found)
    series.latest = verdict_of(latest)
    return series
