"""How often history's verdicts are wrong, and how soon they are right: a
study on simulated fleets of the kinds sites have, judged by the report
tool's own history.build.

Each fleet has HOSTS hosts in four hardware classes (of 100, 50, 30 and 20
hosts: the last is a tenth of the fleet), over CHECKS weekly checks. In each
run each host's figure in each phase is its class's rate, times its own
factor (within 5% of its class), times its class's factor of that day and
the fleet's (1.5% and 1% of noise: what moves every host of a class or of
the fleet at once), times its own noise of that run, which the scenario
gives. A check is one job, or 2 jobs on two days, or 10 jobs of one day,
each with a root of its own; its hosts are dealt to the jobs at random, so a
class spans every job; 1 or 3 repeats.

Real changes, in the low speed phase, for good:
- STEPPING hosts (of 5% noise or less) lose 25% from check STEP_AT on;
- in the drift scenarios, DRIFTING hosts lose 1, 2 or 4% more each check
  from check DRIFT_AT on;
- in the class scenario, every host of the 30-host class loses 15% from
  check SHIFT_AT on, and its context records say its kernel changed.

history.build walks the checks in order and keeps each host's status at
each of its checks as it was judged then: what a weekly cron job would have
been told that week (the suite checks that the two agree). Counted:
- a false regression: a host-check where a host whose figures had not
  changed (relative to its class) is regressed; and the longest run of
  checks in a row that such a host stayed regressed;
- a false class event: a confirmed class event of a class that had not
  moved;
- the delay to detect a change: the checks from the change until the host
  is regressed (or the class event confirmed), the check of the change
  counted as 1; for a drift, also the loss it had reached.

Usage: python3 bench/verdict_study.py [--seed N] [--fleets N] [--quick]
Prints the tables of RESULTS.md (--quick: one fleet per row, a rough look)."""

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

HOSTS = 200
CHECKS = 26
CLASSES = (("Class A", 100, 100.0), ("Class B", 50, 70.0), ("Class C", 30, 130.0),
           ("Class D", 20, 90.0))
SHIFTED_CLASS = "Class C"
THRESHOLD = 10.0
STEP_AT, STEP = 14, 25.0
STEPPING = 20
DRIFT_AT = 8
DRIFTING = 20
SHIFT_AT, SHIFT = 16, 15.0
LOW_SPEED = 1
EPOCH = datetime.datetime(2025, 1, 6, 6, 0)
CLASS_DAY_NOISE, FLEET_DAY_NOISE = 1.5, 1.0


def normal(generator, noise):
    return 1 + noise / 100.0 * generator.gauss(0, 1)


def student_t(generator, noise, freedom=3):
    chi = sum(generator.gauss(0, 1) ** 2 for _ in range(freedom))
    return 1 + noise / 100.0 * generator.gauss(0, 1) / math.sqrt(chi / freedom)


class Scenario:
    """A noise model, and the real changes on top of it."""

    def __init__(self, name, noisy_share=0.0, noisy=10.0, base=3.0, tails=False, dips=0.0,
                 two_level=0.0, drift=0.0, shift=False):
        self.name = name
        self.noisy_share, self.noisy, self.base = noisy_share, noisy, base
        self.tails, self.dips, self.two_level = tails, dips, two_level
        self.drift, self.shift = drift, shift

    def run_factor(self, generator, host):
        """One run's noise of a host."""
        noise = host["noise"]
        factor = student_t(generator, noise) if self.tails else normal(generator, noise)
        if self.dips and generator.random() < self.dips:
            factor *= generator.uniform(0.5, 0.7)
        if host["two_level"] and generator.random() < 0.5:
            factor *= 0.75
        return max(0.05, factor)


SCENARIOS = [
    Scenario("normal, 3%"),
    Scenario("normal, 5%", base=5.0),
    Scenario("mixed: 3%, and 10% on a tenth of the hosts", noisy_share=0.1),
    Scenario("Student-t, 3 degrees of freedom, 3%", tails=True),
    Scenario("5% of runs dip to 0.5-0.7x", dips=0.05),
    Scenario("two-level hosts (0.75x or 1x), a tenth", two_level=0.1),
    Scenario("drift 1% a check", drift=1.0),
    Scenario("drift 2% a check", drift=2.0),
    Scenario("drift 4% a check", drift=4.0),
    Scenario("class shift 15%", shift=True),
]


def make_fleet(scenario, seed):
    generator = random.Random(seed)
    hosts = []
    for name, count, rate in CLASSES:
        for _ in range(count):
            hosts.append({"class": name, "rate": rate * generator.uniform(0.95, 1.05)})
    generator.shuffle(hosts)
    for index, host in enumerate(hosts):
        host["name"] = "node%03d" % index
        host["noise"] = scenario.noisy if generator.random() < scenario.noisy_share \
            else scenario.base
        host["two_level"] = generator.random() < scenario.two_level
    quiet = [host for host in hosts if host["noise"] <= 5.0 and not host["two_level"]
             and host["class"] != SHIFTED_CLASS]
    stepping = generator.sample(quiet, STEPPING)
    for host in stepping:
        host["step"] = True
    if scenario.drift:
        for host in generator.sample([host for host in quiet if not host.get("step")],
                                     DRIFTING):
            host["drift"] = True
    return hosts


def figures(scenario, hosts, seed, repeats):
    """{(check, repeat): {host: [rate per phase]}}: the same for every way of
    dealing the hosts to jobs."""
    table = {}
    for check in range(CHECKS):
        generator = random.Random((seed * 1000 + check) * 7919)
        class_day = {name: normal(generator, CLASS_DAY_NOISE) for name, _, _ in CLASSES}
        fleet_day = normal(generator, FLEET_DAY_NOISE)
        for repeat in range(repeats):
            rates = {}
            for index, host in enumerate(hosts):
                # A generator of each host's own: draws at a fixed stride in
                # one stream of the Mersenne Twister are not independent.
                generator = random.Random(((seed * 1000 + check) * 10 + repeat) * 100003 + index)
                values = []
                for position in range(len(PHASES)):
                    value = host["rate"] * (1 + position) * class_day[host["class"]] \
                        * fleet_day * scenario.run_factor(generator, host)
                    if position == LOW_SPEED:
                        if host.get("step") and check >= STEP_AT:
                            value *= 1 - STEP / 100.0
                        if host.get("drift") and check >= DRIFT_AT:
                            value *= max(0.05, 1 - scenario.drift / 100.0 * (check - DRIFT_AT + 1))
                        if scenario.shift and host["class"] == SHIFTED_CLASS \
                                and check >= SHIFT_AT:
                            value *= 1 - SHIFT / 100.0
                    values.append(value)
                rates[host["name"]] = values
            table[check, repeat] = rates
    return table


def context_of(hosts, shifted):
    return {"format": 1, "hosts": [
        {"host": host["name"], "facts": {
            "cpu_model": host["class"], "memory_bytes": 256 * 1024 ** 3,
            "kernel_release": "6.1.0-31-amd64" if shifted and host["class"] == SHIFTED_CLASS
            else "6.1.0-28-amd64"}} for host in hosts]}


def make_run(name, root, started, rates, record):
    baseline = {kind.key: model.Measurement(1.0, 100.0) for kind in PHASES}
    phases = [model.Phase(kind, [model.Worker(rank + 1, host, 1.0, values[position])
                                 for rank, (host, values) in enumerate(rates.items())],
                          model.Summary(0.0, None, 0.0, 0.0, None))
              for position, kind in enumerate(PHASES)]
    return model.Run(name, "results file", root, started, len(rates) + 1, baseline, phases,
                     record)


def runs_of(scenario, hosts, table, jobs, repeats, seed):
    """The fleet's runs with its hosts dealt to jobs: 2 jobs on two days, or
    10 jobs of one day, each its own root."""
    generator = random.Random(seed * 31 + jobs)
    names = [host["name"] for host in hosts]
    generator.shuffle(names)
    dealt = [names[index::jobs] for index in range(jobs)]
    by_name = {host["name"]: host for host in hosts}
    runs = []
    for check in range(CHECKS):
        shifted = scenario.shift and check >= SHIFT_AT
        for job, members in enumerate(dealt):
            day = job if jobs == 2 else 0
            hour = 0 if jobs == 2 else job
            record = context_of([by_name[name] for name in members], shifted)
            for repeat in range(repeats):
                started = EPOCH + datetime.timedelta(days=7 * check + day,
                                                     hours=hour, minutes=10 * repeat)
                rates = {name: table[check, repeat][name] for name in members}
                runs.append(make_run("check%02d-job%d-%d.txt" % (check, job, repeat),
                                     "root%d" % job, started, rates, record))
    return runs


def judge(scenario, hosts, runs):
    """What history said of each host at each of its checks, and of the
    shifted class at each of its points."""
    built = history.build(runs, THRESHOLD)
    by_name = {host["name"]: host for host in hosts}
    statuses = {}
    for host, records in built.by_host.items():
        if host not in by_name:
            continue   # a root
        per_check = list(zip(*(record.statuses for record in records)))
        statuses[host] = ["r" if "r" in marks else ("s" if "s" in marks else "o")
                          for marks in per_check]
    class_marks = {}
    for name, records in built.by_class.items():
        for record in records:
            days = [point[0] for point in record.levels]
            class_marks.setdefault(name, {})[record.kind.key] = list(zip(days, record.statuses))
    return statuses, class_marks, built


def changed_at(host, scenario):
    """The check from which a host's figures changed, or None."""
    if host.get("step"):
        return STEP_AT
    if host.get("drift"):
        return DRIFT_AT
    return None


def score(scenario, hosts, statuses, class_marks):
    """The counts of one fleet."""
    alarms = judged = longest = 0
    steps, drifts, losses = [], [], []
    for host in hosts:
        marks = statuses[host["name"]]
        change = changed_at(host, scenario)
        run = 0
        for check, mark in enumerate(marks):
            if check == 0:
                continue
            if change is not None and check >= change:
                break
            judged += 1
            if mark == "r":
                alarms += 1
                run += 1
                longest = max(longest, run)
            else:
                run = 0
        if change is not None:
            found = next((check for check in range(change, len(marks)) if marks[check] == "r"),
                         None)
            delay = None if found is None else found - change + 1
            if host.get("step"):
                steps.append(delay)
            else:
                drifts.append(delay)
                losses.append(None if delay is None else scenario.drift * delay)
    false_events, shift = 0, []
    shift_day = (EPOCH + datetime.timedelta(days=7 * SHIFT_AT)).date()
    for name, phases in class_marks.items():
        for key, points in phases.items():
            moved = scenario.shift and name.startswith(SHIFTED_CLASS) and key == "low_speed"
            for day, mark in points:
                if mark == "r" and not (moved and day >= shift_day):
                    false_events += 1
            if moved:
                found = [day for day, mark in points if mark == "r" and day >= shift_day]
                shift.append(None if not found
                             else (found[0] - shift_day).days // 7 + 1)
    return dict(alarms=alarms, judged=judged, longest=longest, steps=steps, drifts=drifts,
                losses=losses, false_events=false_events, shift=shift)


def delays_text(values):
    """median (95th percentile) of the delays, "-" for a change never caught."""
    if not values:
        return ""
    ordered = sorted(math.inf if value is None else value for value in values)
    pick = ordered[min(len(ordered) - 1, int(math.ceil(0.95 * len(ordered))) - 1)]

    def text(value):
        return "-" if math.isinf(value) else "%g" % value

    return "%s (%s)" % (text(statistics.median(ordered)), text(pick))


def share_within(values, limit):
    return 100.0 * sum(1 for value in values if value is not None and value <= limit) \
        / len(values)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--fleets", type=int, default=4, help="fleets per row (default 4)")
    parser.add_argument("--quick", action="store_true", help="one fleet per row")
    parser.add_argument("--only", help="only the scenarios whose name holds this text")
    arguments = parser.parse_args()
    fleets = 1 if arguments.quick else arguments.fleets
    started = time.time()
    print("%d fleets a row of %d hosts (classes of %s), %d weekly checks; class and fleet "
          "noise of a day %g%% and %g%%; threshold %g%%; seed %d" % (
              fleets, HOSTS, ", ".join(str(count) for _, count, _ in CLASSES), CHECKS,
              CLASS_DAY_NOISE, FLEET_DAY_NOISE, THRESHOLD, arguments.seed))
    print()
    print("| scenario | repeats | jobs | false regressions per 1000 host-checks | longest "
          "false run | false class events | 25% step: checks to detect, median (95th) "
          "| caught within 2 (1 with 3 repeats) | drift: checks (95th) | loss at detection, "
          "median (90th) | drift caught before 20% | class shift: checks | class hosts "
          "regressed |")
    print("|---|---:|---:|---:|---:|---:|---|---:|---|---|---:|---|---:|")
    agreement = []
    for scenario in SCENARIOS:
        if arguments.only and arguments.only not in scenario.name:
            continue
        for repeats in (1, 3):
            verdicts_by_jobs = {}
            for jobs in (1, 2, 10):
                total = dict(alarms=0, judged=0, longest=0, steps=[], drifts=[], losses=[],
                             false_events=0, shift=[])
                shifted_regressed = 0
                verdicts = []
                for fleet in range(fleets):
                    seed = arguments.seed * 1000 + fleet
                    hosts = make_fleet(scenario, seed)
                    table = figures(scenario, hosts, seed, repeats)
                    runs = runs_of(scenario, hosts, table, jobs, repeats, seed)
                    statuses, class_marks, built = judge(scenario, hosts, runs)
                    verdicts.append(statuses)
                    found = score(scenario, hosts, statuses, class_marks)
                    for key in ("alarms", "judged", "false_events"):
                        total[key] += found[key]
                    total["longest"] = max(total["longest"], found["longest"])
                    for key in ("steps", "drifts", "losses", "shift"):
                        total[key] += found[key]
                    if scenario.shift:
                        shifted_regressed += sum(
                            1 for host in hosts if host["class"] == SHIFTED_CLASS
                            and not changed_at(host, scenario)
                            and "r" in statuses[host["name"]][SHIFT_AT:])
                verdicts_by_jobs[jobs] = verdicts
                limit = 1 if repeats == 3 else 2
                print("| %s | %d | %d | %.2f | %d | %d | %s | %.0f%% | %s | %s | %s | %s | %s |"
                      % (scenario.name, repeats, jobs,
                         1000.0 * total["alarms"] / max(1, total["judged"]), total["longest"],
                         total["false_events"], delays_text(total["steps"]),
                         share_within(total["steps"], limit), delays_text(total["drifts"]),
                         _losses(total["losses"]),
                         "%.0f%%" % _below(total["losses"], 20) if total["losses"] else "",
                         delays_text(total["shift"]),
                         shifted_regressed if scenario.shift else ""))
                sys.stdout.flush()
            for jobs in (2, 10):
                differing = compared = 0
                for one, other in zip(verdicts_by_jobs[1], verdicts_by_jobs[jobs]):
                    for host, marks in one.items():
                        for mark, other_mark in zip(marks, other[host]):
                            compared += 1
                            differing += mark != other_mark
                agreement.append((scenario.name, repeats, jobs, differing, compared))
    print()
    print("| scenario | repeats | jobs | host-checks whose status differs from one job |")
    print("|---|---:|---:|---:|")
    for name, repeats, jobs, differing, compared in agreement:
        print("| %s | %d | %d | %d of %d |" % (name, repeats, jobs, differing, compared))
    print("(%.0f s)" % (time.time() - started), file=sys.stderr)


def _below(losses, limit):
    """The share of the drifts caught before their loss reached limit."""
    return 100.0 * sum(1 for loss in losses if loss is not None and loss < limit) / len(losses)


def _losses(values):
    if not values:
        return ""
    ordered = sorted(math.inf if value is None else value for value in values)
    pick = ordered[min(len(ordered) - 1, int(math.ceil(0.9 * len(ordered))) - 1)]
    return "%s%% (%s%%)" % tuple("-" if math.isinf(value) else "%g" % value
                                 for value in (statistics.median(ordered), pick))


if __name__ == "__main__":
    main()
