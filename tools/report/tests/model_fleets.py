"""Fleets made up in Python, as the parser would give them, for the tests of
what the report tool makes of a fleet without starting a job: runs from a
table of rates, weekly checks, and the one fleet that shows every status.

Each host is one worker with the same rate in every phase, unless told
otherwise; a run with classes (host -> CPU model) carries a context record
with each host's facts."""

import datetime
import random

from vellastron_report import history, html_report, model
from vellastron_report.model import PHASES

MONDAY = datetime.datetime(2025, 3, 3, 9, 0)
THRESHOLD = 10.0


def make_run(when, rates, root="root", kernel=None, classes=None, phase_rates=None):
    """A run of `when` with {host: rate}; phase_rates ({phase key: {host:
    rate}}) overrides a host's rate in one phase."""
    baseline = {kind.key: model.Measurement(1.0, 50.0) for kind in PHASES}
    phases = []
    for kind in PHASES:
        overrides = (phase_rates or {}).get(kind.key, {})
        phases.append(model.Phase(kind, [
            model.Worker(rank + 1, host, 1.0, float(overrides.get(host, rate)))
            for rank, (host, rate) in enumerate(rates.items())],
            model.Summary(0.0, None, 0.0, 0.0, None)))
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
    """A run a week for `weeks` weeks from MONDAY (plus `day` days), with
    each host's rate(week, host)."""
    return [make_run(MONDAY + datetime.timedelta(weeks=week, days=day),
                     {host: rate(week, host) for host in hosts}, root=root, **extra)
            for week in range(weeks)]


def noisy(seed, spread=0.02):
    """Rates around 100 with the given relative spread, the same for a seed."""
    generator = random.Random(seed)
    return lambda week, host: 100.0 * (1 + spread * generator.gauss(0, 1))


# The fleet of every status, over WEEKS weekly checks: node-reg drops 30% for
# the last two checks (regressed), node-sus once in the last check (suspect),
# node-gone is not in the last two checks (missing), node-new only in the
# last (new), and the steady hosts stay within a percent.
WEEKS = 8
STEADY = ["node-%02d" % index for index in range(1, 7)]
HOSTILE = "<img src=x onerror=alert(1)>"


def every_status(hostile=False):
    """The runs of the fleet of every status; with hostile, one steady host
    is named HOSTILE."""
    steady = STEADY[:-1] + [HOSTILE] if hostile else STEADY
    wobble = noisy(7, 0.005)
    runs = []
    for week in range(WEEKS):
        rates = {host: wobble(week, host) for host in steady}
        rates["node-reg"] = 70.0 if week >= WEEKS - 2 else wobble(week, "node-reg")
        rates["node-sus"] = 70.0 if week == WEEKS - 1 else wobble(week, "node-sus")
        if week < WEEKS - 2:
            rates["node-gone"] = wobble(week, "node-gone")
        if week == WEEKS - 1:
            rates["node-new"] = 100.0
        runs.append(make_run(MONDAY + datetime.timedelta(weeks=week), rates))
    return runs


def built(runs, **options):
    """The History of runs, as history judges it by default."""
    return history.build(runs, THRESHOLD, **options)


def page(runs, problems=()):
    """The page of runs, whose latest run's workers are read again from the
    runs themselves, as the command reads them again from the file."""
    by_path = {run.path: run for run in runs}
    return html_report.page(built(runs) if runs else None, list(problems), THRESHOLD,
                            lambda reduced: by_path.get(reduced.path))
