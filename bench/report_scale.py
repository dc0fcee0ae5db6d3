"""The report tool at a large site's scale: a simulated fleet of weekly
checks, and each fleet command's CPU time and peak memory on it.

    report_scale.py make DIR [--hosts N] [--weeks W] [--repeats R]
        Writes the fleet into DIR/fleet: W weekly checks (Mondays from
        2024-01-01) of R repeats on the same day, each repeat a job of at most
        1000 hosts (4001 processes: a root on the job's first host and 4
        workers a host) per 1000 hosts, with a context record beside every
        results file (fleet_files.py).
    report_scale.py measure DIR [--rounds K]
        Times history, html, metrics --history and drain over DIR/fleet:
        the tool as it was before (VELLASTRON_BENCH_BEFORE, a copy's
        vellastron-report) and this one, without a cache, with an empty one,
        and with a cache of every check but the latest (one new check to
        read), K rounds in turn. Prints the Markdown table of RESULTS.md.

The fleet: hosts cn00001, ... in four hardware classes (host number modulo
4), each class with its own speed; 9 hosts in 10 vary by 2% from run to run
and 1 in 10 by 5%, the workers of a host by a few tenths of a percent. Its
faults: every 500th host keeps 75% of its rate from 6 weeks before the end
(a step), every 997th loses 2% a week from 16 weeks before the end (a
drift), and the hosts of class 3 keep 85% of theirs, with a new kernel, from
4 weeks before the end (a class event).
"""

import argparse
import datetime
import multiprocessing
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import fleet_files  # noqa: E402

COMMAND = os.path.join(HERE, "..", "tools", "report", "vellastron-report")
FIRST_MONDAY = datetime.datetime(2024, 1, 1, 1, 0)
HOSTS_PER_JOB = 1000
RANKS_PER_HOST = 4
SECONDS = (0.5, 1.0, 2.0)
ROOT_SECONDS = (0.25, 0.5, 1.0)
CLASSES = (("AMD EPYC 7302 16-Core Processor", 256, 1.0),
           ("AMD EPYC 7543 32-Core Processor", 512, 1.3),
           ("Intel(R) Xeon(R) Gold 6248R CPU @ 3.00GHz", 384, 0.9),
           ("Intel(R) Xeon(R) Platinum 8358 CPU @ 2.60GHz", 512, 1.2))
STEP_EVERY, DRIFT_EVERY, SHIFTED_CLASS = 500, 997, 3


def host_name(number):
    return "cn%05d" % number


class Fleet:
    """The simulated fleet's hosts, facts and figures."""

    def __init__(self, hosts, weeks, repeats):
        self.hosts = [host_name(number) for number in range(1, hosts + 1)]
        self.weeks, self.repeats = weeks, repeats
        self.noise = {host: 0.05 if number % 10 == 7 else 0.02
                      for number, host in enumerate(self.hosts, start=1)}

    def klass(self, host):
        return int(host[2:]) % len(CLASSES)

    def facts(self, host, week):
        model, memory, _ = CLASSES[self.klass(host)]
        shifted = self.klass(host) == SHIFTED_CLASS and week >= self.weeks - 4
        return {"host": host, "kernel_release": "6.1.0-31-amd64" if shifted else "6.1.0-28-amd64",
                "c_library": "glibc 2.36", "cpu_model": model, "logical_cpus": 64,
                "memory_bytes": memory * 1024 ** 3 - 3 * 1024 ** 2,
                "transparent_huge_pages_enabled": "madvise",
                "transparent_huge_pages_defrag": "madvise", "unavailable": {}}

    def factor(self, host, week):
        """The host's rate in week as a share of its usual one."""
        number = int(host[2:])
        share = CLASSES[self.klass(host)][2]
        if number % STEP_EVERY == 0 and week >= self.weeks - 6:
            share *= 0.75
        if number % DRIFT_EVERY == 0 and week >= self.weeks - 16:
            share *= 1 - 0.02 * (week - (self.weeks - 17))
        if self.klass(host) == SHIFTED_CLASS and week >= self.weeks - 4:
            share *= 0.85
        return share

    def jobs(self):
        """(week, repeat, job number, its hosts) of every job, oldest first."""
        for week in range(self.weeks):
            for repeat in range(self.repeats):
                for job in range(0, len(self.hosts), HOSTS_PER_JOB):
                    yield week, repeat, job // HOSTS_PER_JOB, self.hosts[job:job + HOSTS_PER_JOB]


def _write(arguments):
    directory, hosts, weeks, repeats, week, repeat, job, members = arguments
    fleet = Fleet(hosts, weeks, repeats)
    started = FIRST_MONDAY + datetime.timedelta(weeks=week, hours=2 * repeat, minutes=6 * job)
    draws = {}
    for host in members:
        generator = random.Random("%s %d %d" % (host, week, repeat))
        share = fleet.factor(host, week)
        draws[host] = [share * (1 + fleet.noise[host] * generator.gauss(0, 1)) for _ in SECONDS]

    def seconds(host, rank):
        jitter = 1 + 0.003 * ((rank * 7) % 5 - 2)
        return [value / (draw * jitter) for value, draw in zip(SECONDS, draws[host])]
    folder = os.path.join(directory, "fleet", started.strftime("%Y-%m-%d"),
                          "repeat-%d-job-%02d" % (repeat, job))
    fleet_files.write_job(folder, started, ROOT_SECONDS, members, RANKS_PER_HOST, seconds,
                          {host: fleet.facts(host, week) for host in members},
                          1000 + week * 100 + repeat * 10 + job)


def make(directory, hosts, weeks, repeats):
    fleet = Fleet(hosts, weeks, repeats)
    work = [(directory, hosts, weeks, repeats, week, repeat, job, members)
            for week, repeat, job, members in fleet.jobs()]
    started = time.time()
    with multiprocessing.Pool(os.cpu_count() or 1) as pool:
        for done, _ in enumerate(pool.imap_unordered(_write, work, chunksize=4), start=1):
            if done % 100 == 0:
                print("%d of %d jobs written" % (done, len(work)), file=sys.stderr)
    print("%d jobs written in %.0f s" % (len(work), time.time() - started), file=sys.stderr)
