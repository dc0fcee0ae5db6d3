"""How often history's verdicts are wrong, and how soon they are right: a
study on simulated fleets, through the report tool's own history.build.

Each fleet has HOSTS hosts over CHECKS weekly checks of REPEATS runs. In each
run, each host's figure in each phase is its own base rate times
(1 + noise × a standard normal draw); one run in BAD_RUN_ODDS of a host is
bad, at BAD_RUN_FACTOR of its rate in every phase. DROPPING of the hosts lose
DROP of their rate in the low speed phase from check DROP_AT on, for good.

For every check from the second on, the history of the checks so far is
built, as a weekly cron job would, and its verdicts are counted:
- a false alarm is a host called regressed while nothing had changed (every
  host-check of the steady hosts, and of the dropping hosts before their
  drop);
- the checks to detect a drop count the check of the drop as 1.

The old rule is the fixed threshold that history applied before it knew
noise and repeats: the latest run more than the threshold below the median
of the host's earlier runs, in some phase.

The new rule is also run without the fleet's floor under each host's noise
(history.NOISE_FLOOR_AT_FLEET), to show what that floor is for.

Usage: python3 bench/verdict_study.py [--seed N] [--quick]
Prints the table of RESULTS.md (about five minutes on one core; --quick:
60 hosts, a rough look in a minute)."""

import argparse
import datetime
import math
import os
import random
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tools", "report"))

from vellastron_report import history, model  # noqa: E402
from vellastron_report.model import PHASES  # noqa: E402

CHECKS = 26
NOISES = (2.0, 5.0, 10.0, 20.0)
DROPS = (15.0, 25.0, 40.0)
REPEATS = (1, 3)
THRESHOLD = 10.0
DROP_AT = 14                      # the check (0 first) of the drop
DROPPING = 20                     # hosts that drop, of HOSTS
BAD_RUN_ODDS = 200                # one run in this many of a host is bad
BAD_RUN_FACTOR = 0.6
DROPPED_PHASE = 1                 # low speed
EPOCH = datetime.datetime(2024, 1, 1, 6, 0)


def make_run(check, repeat, rates, root_rates):
    """A run as the parser gives it: a root host with its baseline, and one
    worker per host of the fleet."""
    started = EPOCH + datetime.timedelta(days=7 * check, minutes=10 * repeat)
    baseline = {kind.key: model.Measurement(1.0, root_rates[position])
                for position, kind in enumerate(PHASES)}
    phases = [model.Phase(kind, [model.Worker(rank + 1, host, 1.0, values[position])
                                 for rank, (host, values) in enumerate(rates.items())],
                          model.Summary(0.0, None, 0.0, 0.0, None))
              for position, kind in enumerate(PHASES)]
    return model.Run("check%02d-%d.txt" % (check, repeat), "results file", "root", started,
                     len(rates) + 1, baseline, phases)


def simulate(hosts, noise, drop, repeats, seed):
    """The fleet's runs, oldest first, and the hosts that drop."""
    generator = random.Random(seed)
    names = ["node-%03d" % index for index in range(hosts)]
    base = {host: [generator.uniform(80, 120) * (1 + position) for position in range(3)]
            for host in names}
    dropping = set(generator.sample(names, DROPPING))
    runs = []

    def figure(rate):
        return rate * max(0.05, 1 + noise / 100.0 * generator.gauss(0, 1))

    for check in range(CHECKS):
        for repeat in range(repeats):
            rates = {}
            for host in names:
                bad = BAD_RUN_FACTOR if generator.randrange(BAD_RUN_ODDS) == 0 else 1.0
                values = [figure(rate) * bad for rate in base[host]]
                if host in dropping and check >= DROP_AT:
                    values[DROPPED_PHASE] *= 1 - drop / 100.0
                rates[host] = values
            runs.append(make_run(check, repeat, rates, [figure(100.0) for _ in PHASES]))
    return runs, dropping


def new_rule(runs, repeats):
    """{check: hosts called regressed} by history.build, week by week."""
    verdicts = {}
    for check in range(1, CHECKS):
        built = history.build(runs[:(check + 1) * repeats], THRESHOLD)
        verdicts[check] = set(built.with_status(history.REGRESSED))
    return verdicts


def old_rule(runs, repeats):
    """{check: hosts called regressed} by the fixed threshold: the check's
    last run against the median of every earlier run."""
    tables = [history.host_rates(run) for run in runs]
    verdicts = {}
    for check in range(1, CHECKS):
        latest = tables[(check + 1) * repeats - 1]
        earlier = tables[:(check + 1) * repeats - 1]
        found = set()
        for host, rates in latest.items():
            for position, rate in enumerate(rates):
                reference = statistics.median(table[host][position] for table in earlier
                                              if host in table)
                if rate < reference * (1 - THRESHOLD / 100.0):
                    found.add(host)
                    break
        verdicts[check] = found
    return verdicts


def score(verdicts, hosts, dropping):
    """(false alarms per 1000 host-checks, [checks to detect per dropping
    host, None when never within the study])."""
    alarms = judged = 0
    for check, regressed in verdicts.items():
        steady = [host for host in hosts if host not in dropping or check < DROP_AT]
        judged += len(steady)
        alarms += len([host for host in steady if host in regressed])
    detected = []
    for host in dropping:
        found = [check for check in range(DROP_AT, CHECKS) if host in verdicts[check]]
        detected.append(found[0] - DROP_AT + 1 if found else None)
    return 1000.0 * alarms / judged, detected


def detection_text(detected):
    """How many drops were caught, and in how many checks: the median over
    all dropping hosts and the worst ("-" when half or more, or some, were
    never caught)."""
    caught = sorted(value for value in detected if value is not None)
    median = statistics.median([value if value is not None else math.inf
                                for value in detected])
    return "%d/%d" % (len(caught), len(detected)), "%s (%s)" % (
        "%g" % median if math.isfinite(median) else "-",
        "%d" % caught[-1] if caught and len(caught) == len(detected) else "-")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--hosts", type=int, default=200)
    parser.add_argument("--quick", action="store_true", help="60 hosts instead of 200")
    arguments = parser.parse_args()
    hosts = 60 if arguments.quick else arguments.hosts
    started = time.time()
    print("%d hosts, %d weekly checks, %d of them drop in low speed from check %d; one run "
          "in %d bad (x%g); threshold %g%%; seed %d" % (
              hosts, CHECKS, DROPPING, DROP_AT + 1, BAD_RUN_ODDS, BAD_RUN_FACTOR, THRESHOLD,
              arguments.seed))
    print()
    print("| noise | repeats | drop | false alarms per 1000 host-checks: old rule | new | new "
          "without the fleet's floor | drops caught: old | new | checks to detect, median "
          "(worst): old | new |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|---|---|")
    for noise in NOISES:
        for repeats in REPEATS:
            for drop in DROPS:
                seed = hash((arguments.seed, noise, repeats, drop)) & 0xffffffff
                runs, dropping = simulate(hosts, noise, drop, repeats, seed)
                names = ["node-%03d" % index for index in range(hosts)]
                old_alarms, old_detected = score(old_rule(runs, repeats), names, dropping)
                new_alarms, new_detected = score(new_rule(runs, repeats), names, dropping)
                history.NOISE_FLOOR_AT_FLEET = False
                bare_alarms, _ = score(new_rule(runs, repeats), names, dropping)
                history.NOISE_FLOOR_AT_FLEET = True
                old_caught, old_checks = detection_text(old_detected)
                new_caught, new_checks = detection_text(new_detected)
                print("| %g%% | %d | %g%% | %.1f | **%.1f** | %.1f | %s | %s | %s | %s |" % (
                    noise, repeats, drop, old_alarms, new_alarms, bare_alarms, old_caught,
                    new_caught, old_checks, new_checks))
                sys.stdout.flush()
    print()
    print("(%.0f s)" % (time.time() - started), file=sys.stderr)


if __name__ == "__main__":
    main()
