"""Why a host, or a class, has its status: one line an admin can check by
hand. It names the figure and the reference it was held against, how many
checks that reference comes from, the band and where its width comes from,
which test fired, and what confirmed it."""

import math
from typing import TYPE_CHECKING, Optional, Tuple

from . import rule
from .rule import DRIFT, REGRESSED, SUSPECT, OK

if TYPE_CHECKING:   # history imports this module
    from .history import ClassPhase, History, HostPhase


def percent(value: float) -> str:
    """A percentage to one decimal, without a trailing .0 for a whole one."""
    return ("%.1f%%" % value).replace(".0%", "%")


def _two(low: float, high: float) -> Tuple[str, str]:
    """Two noises, low below high, to a precision that shows they differ."""
    for digits in (1, 2, 3):
        shown = ("%.*f%%" % (digits, low), "%.*f%%" % (digits, high))
        if shown[0] != shown[1]:
            return shown
    return shown


def checks_text(count: int, word: str = "") -> str:
    return "%d %scheck%s" % (count, word + " " if word else "", "" if count == 1 else "s")


def _prior_name(verdict: rule.Verdict) -> str:
    return "its class's" if verdict.prior_source == "class" else "the fleet's"


def noise_text(verdict: rule.Verdict) -> str:
    """Where the noise that sets the band comes from."""
    noise = verdict.noise
    if noise is None:
        return "noise not known yet"
    if verdict.noise_source == "own":
        if verdict.checks < rule.HOST_NOISE_CHECKS and verdict.prior_noise is not None:
            return "noise %.1f%%: its own over %s (%s typical: %.1f%%)" % (
                noise, checks_text(verdict.checks), _prior_name(verdict), verdict.prior_noise)
        return "noise %.1f%%" % noise
    if verdict.noise_source == "blend" and verdict.own_noise is not None \
            and verdict.prior_noise is not None:
        own, prior = _two(verdict.own_noise, verdict.prior_noise)
        return "noise %.1f%%: its own %s over %s, leaning on %s typical %s" % (
            noise, own, checks_text(verdict.checks), _prior_name(verdict), prior)
    return "noise %.1f%%: %s typical noise, with %s of its own too few" % (
        noise, _prior_name(verdict), checks_text(verdict.checks, "earlier"))


def band_text(verdict: rule.Verdict) -> str:
    return "band %s: %s; %s" % (
        percent(verdict.band),
        "threshold" if verdict.band_source == "threshold"
        else "%g \u00d7 noise" % rule.BAND_NOISES, noise_text(verdict))


def _peers(record: "HostPhase") -> str:
    if record.peers != "class" or record.class_change is None:
        return ", by its own figures"
    if record.class_hosts:
        return ", beside its class (%+.1f%% in that check, %d hosts)" % (
            record.class_change, record.class_hosts)
    assert record.class_day is not None
    return ", beside its class (%+.1f%% on %s, too few hosts since)" % (
        record.class_change, record.class_day.isoformat())


def _repeats(verdict: rule.Verdict) -> str:
    text = "%d of %d repeats" % (verdict.repeats_below, verdict.repeats)
    if verdict.run_band is not None and verdict.run_band != verdict.band:
        return text + " more than %s below (a single run's band)" % percent(verdict.run_band)
    return text + " below"


def _day(record: "HostPhase", index: Optional[int]) -> str:
    if index is None or index >= len(record.check_days):
        return "?"
    return record.check_days[index].isoformat()


def _drift_text(record: "HostPhase") -> str:
    drift = record.verdict.drift
    assert drift is not None
    return "drift: -%.1f%% over %s, -%.1f%% a check (against its median before %s, held " \
        "while it declines; %s)" % (drift.loss, checks_text(drift.checks), drift.per_check,
                                    _day(record, drift.since), band_text(record.verdict))


def host_why(record: "HostPhase", history: "History") -> str:
    """Why a host's record in one phase has its status."""
    from .history import MISSING, NEW
    verdict = record.verdict
    if record.status == NEW:
        return "first seen in the latest check"
    if record.status == MISSING:
        return "not checked since %s, more than %s days before the fleet's latest check" % (
            record.last_check.isoformat() if record.last_check else "?",
            ("%.1f" % history.missing_after).replace(".0", ""))
    if record.status == REGRESSED and record.test == DRIFT:
        return _drift_text(record)
    if record.change is None:
        if record.latest is None or math.isnan(record.latest):
            return "no figure in the latest check"
        return "no earlier figure to compare with"
    text = "%+.1f%% against its median of %s%s (%s)" % (
        record.change, checks_text(verdict.checks), _peers(record), band_text(verdict))
    if verdict.lower_level is not None and verdict.reference:
        text += "; held to its lower level, %+.1f%%, where %d of its %s were" % (
            (verdict.lower_level / verdict.reference - 1) * 100, verdict.lower_checks,
            checks_text(verdict.checks))
    repeats = _repeats(verdict) if verdict.repeats > 1 else ""
    if record.status == REGRESSED:
        reasons = []
        if verdict.below_checks >= verdict.needed:
            reasons.append("below its band since %s (%s)" % (
                _day(record, verdict.below_since), checks_text(verdict.below_checks)))
        if verdict.repeats_below >= verdict.needed_repeats:
            reasons.append(repeats)
        text += "; confirmed: " + " and by ".join(reasons)
        if verdict.young:
            text += "; its reference rested on %s, so these count from now on" % (
                checks_text(verdict.checks))
    elif record.status == SUSPECT:
        if verdict.below_checks > 1:
            text += "; below its band in %d checks in a row, and its history shows dips: " \
                "%d confirm" % (verdict.below_checks, verdict.needed)
        else:
            text += "; below its band only in this check"
        text += "%s: run it again" % (" (%s)" % repeats if repeats else "")
    elif record.status == OK and record.change < -history.threshold:
        text += "; ok, within its band of %s" % percent(verdict.band)
    return text


def class_why(record: "ClassPhase", history: "History") -> str:
    """Why a class's record in one phase has its status."""
    verdict = record.verdict
    if verdict.change is None:
        return "no earlier level to compare with"
    text = "%+.1f%% against its median level of %s (%s)" % (
        verdict.change, checks_text(verdict.checks), band_text(verdict))
    since = record.since.isoformat() if record.since else "?"
    if record.status == REGRESSED and verdict.test == DRIFT and verdict.drift:
        return "drift: -%.1f%% over %s, -%.1f%% a check" % (
            verdict.drift.loss, checks_text(verdict.drift.checks), verdict.drift.per_check)
    if record.status == REGRESSED:
        text += "; confirmed: below its band since %s (%s)" % (
            since, checks_text(verdict.below_checks))
    elif record.status == SUSPECT:
        text += "; below its band only in this check"
    return text


def class_event(record: "ClassPhase") -> str:
    """A class's move in one phase, short: "low speed -15.1% since 2025-03-24,
    confirmed"."""
    change = record.change if record.change is not None else float("nan")
    if record.status == REGRESSED and record.verdict.test == DRIFT and record.verdict.drift:
        drift = record.verdict.drift
        return "%s drift -%.1f%% over %s, confirmed" % (
            record.kind.name, drift.loss, checks_text(drift.checks))
    return "%s %+.1f%% since %s, %s" % (
        record.kind.name, change, record.since.isoformat() if record.since else "?",
        "confirmed" if record.status == REGRESSED else "suspect")
