"""The report tool at a large site's scale: a simulated fleet of weekly
checks, and each fleet command's CPU time and peak memory on it.

    report_scale.py make DIR [--hosts N] [--weeks W] [--repeats R]
        Writes the fleet into DIR/fleet: W weekly checks (Mondays from
        2024-01-01) of R repeats on the same day, each repeat a job of at most
        1000 hosts (4001 processes: a root on the job's first host and 4
        workers a host) per 1000 hosts, with a context record beside every
        results file (fleet_files.py).
    report_scale.py check BUILD DIR
        Runs a small job of the product under the test-only MPI profiling
        library of the build tree BUILD, in DIR/check, and stops unless
        fleet_files.py writes the same results file.
    report_scale.py measure DIR [--checks N] [--rounds K]
        The CPU time and peak memory of history, html, metrics --history
        and drain over DIR/fleet (its first N weekly folders with --checks):
        the tool as it was before (VELLASTRON_BENCH_BEFORE, a copy's
        vellastron-report) and this one, without a cache, with an empty one,
        and with a cache of every check but the latest (one new check to
        read), K rounds in turn; stops if the cache changes an output. Then
        the page's size and headless Chromium's time to show it (as
        report_cost.py measures it). Prints the Markdown table of RESULTS.md.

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
import report_cost  # noqa: E402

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
SECOND = datetime.timedelta(seconds=1)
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


def check(build, directory):
    """Stops unless fleet_files writes a small job's results file as the
    product does: one root and 4 simulated workers on two hosts, under the
    test-only MPI profiling library of build (its tests/ folder)."""
    build = os.path.abspath(build)
    root_seconds = (0.25, 0.5, 1.0)
    workers = [("cn00001", (0.5, 1.01, 2.3)), ("cn00001", (0.51, 1.02, 2.1)),
               ("cn00002", (0.53, 1.0, 2.0)), ("cn00002", (0.7, 1.1, 2.2))]
    started = datetime.datetime(2024, 1, 1, 1, 0)
    folder = os.path.join(directory, "check")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    settings = {"LD_PRELOAD": os.path.join(build, "tests", "libmpi_test_shim.so"), "TZ": "UTC",
                "VELLASTRON_TEST_EPOCH": (started - datetime.datetime(1970, 1, 1)) // SECOND,
                "VELLASTRON_TEST_WTIME_0": ",".join("0,%r" % value for value in root_seconds),
                "VELLASTRON_TEST_NAME_0": workers[0][0],
                "VELLASTRON_TEST_SIMULATED_SIZE": len(workers) + 1}
    for rank, (host, seconds) in enumerate(workers, start=1):
        settings["VELLASTRON_TEST_SIMULATED_HOST_%d" % rank] = host
        settings["VELLASTRON_TEST_SIMULATED_SECONDS_%d" % rank] = ",".join(map(repr, seconds))
    launcher = ["mpirun.openmpi", "-np", "1"] + (["--allow-run-as-root"] if os.geteuid() == 0
                                                 else [])
    for name, value in settings.items():
        launcher += ["-x", "%s=%s" % (name, value)]
    subprocess.run(launcher + [os.path.join(build, "vellastron-memory")], cwd=folder,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120, check=True)
    name = fleet_files.results_name(workers[0][0], started)
    with open(os.path.join(folder, name), encoding="utf-8") as stream:
        if stream.read() != fleet_files.results_text(root_seconds, workers):
            sys.exit("fleet_files.py no longer writes what the product writes")
    print("fleet_files.py writes what the product writes", file=sys.stderr)


# The commands measured, with OUT for the page's path.
COMMANDS = (("history", ["history"]), ("html", ["html", "-o", "OUT"]),
            ("metrics --history", ["metrics", "--history"]), ("drain", ["drain"]))


def cost(command, arguments, output, environment):
    """(CPU seconds, peak resident MiB) of one run of the command, its
    standard output written to output."""
    with open(output, "wb") as stdout, open(output + ".err", "wb") as stderr:
        process = subprocess.Popen([command] + arguments, stdin=subprocess.DEVNULL,
                                   stdout=stdout, stderr=stderr, env=environment)
        _, status, usage = os.wait4(process.pid, 0)
        process.returncode = os.waitstatus_to_exitcode(status)
    if process.returncode not in (0, 3):
        with open(output + ".err", errors="replace") as stream:
            sys.exit("%s %s failed (%d): %s" % (command, arguments[0], process.returncode,
                                                stream.read()))
    return usage.ru_utime + usage.ru_stime, usage.ru_maxrss / 1024.0


def fake_scontrol(directory):
    """A folder holding an scontrol that knows no node, for drain's plan."""
    folder = os.path.join(directory, "bin")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "scontrol")
    with open(path, "w") as stream:
        stream.write('#!/bin/sh\n[ "$1" = show ] && exit 0\nexit 1\n')
    os.chmod(path, 0o755)
    return folder


def copy_cache(source, target):
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(target + suffix):
            os.unlink(target + suffix)
        if os.path.exists(source + suffix):
            shutil.copy(source + suffix, target + suffix)


def same(name, variant, expected, found):
    """Stops when the cache changed what a command wrote."""
    with open(expected, "rb") as one, open(found, "rb") as other:
        if one.read() != other.read():
            sys.exit("%s wrote something else with the cache (%s)" % (name, variant))


VARIANTS = ("before", "cold", "filling", "warm")


def measure(directory, checks, rounds, before, chosen=VARIANTS):
    """{(variant, command): [(cpu, peak), ...]}, the folders read and the
    folder of the outputs; variants (those chosen, in that order): before,
    cold (--no-cache), filling (an empty cache), warm (a cache of every
    check but the latest)."""
    folders = sorted(os.path.join(directory, "fleet", name)
                     for name in os.listdir(os.path.join(directory, "fleet")))
    folders = folders[:checks] if checks else folders
    work = os.path.join(directory, "measure-%d" % len(folders))
    os.makedirs(work, exist_ok=True)
    environment = dict(os.environ, PATH=fake_scontrol(work) + os.pathsep + os.environ["PATH"])
    # The cache of every check but the latest, made once for this size.
    older = os.path.join(work, "older.sqlite3")
    if not os.path.exists(older + ".done"):
        copy_cache(os.path.join(work, "none"), older)
        print("filling the cache with %d of %d checks" % (len(folders) - 1, len(folders)),
              file=sys.stderr)
        cost(COMMAND, ["history", "--cache", older] + folders[:-1],
             os.path.join(work, "older.out"), environment)
        open(older + ".done", "w").close()
    variants = [variant for variant in [
        ("before", before, []), ("cold", COMMAND, ["--no-cache"]),
        ("filling", COMMAND, ["--cache", "CACHE"]), ("warm", COMMAND, ["--cache", "CACHE"])]
        if variant[0] in chosen and variant[1]]
    variants.sort(key=lambda variant: chosen.index(variant[0]))
    taken = {}
    for round_ in range(rounds):
        for variant, command, options in variants:
            for name, arguments in COMMANDS:
                cache = os.path.join(work, "cache.sqlite3")
                copy_cache(older if variant == "warm" else os.path.join(work, "none"), cache)
                page = os.path.join(work, "%s.html" % variant)
                given = [page if part == "OUT" else part for part in arguments]
                given += [cache if part == "CACHE" else part for part in options]
                output = os.path.join(work, "%s %s.out" % (variant, name))
                print("round %d: %s, %s" % (round_ + 1, name, variant), file=sys.stderr)
                taken.setdefault((variant, name), []).append(
                    cost(command, given + folders, output, environment))
    for name, _ in COMMANDS:
        for variant in ("filling", "warm"):
            if (variant, name) in taken and ("cold", name) in taken:
                same(name, variant, os.path.join(work, "cold %s.out" % name),
                     os.path.join(work, "%s %s.out" % (variant, name)))
                if name == "html":
                    same(name, variant, os.path.join(work, "cold.html"),
                         os.path.join(work, "%s.html" % variant))
    return taken, folders, work


def table(taken, folders, work, rounds):
    """The Markdown table of RESULTS.md."""
    def median(variant, name, index):
        return statistics.median(value[index] for value in taken[(variant, name)])

    def shown(variant, name, index, form):
        return form % median(variant, name, index) if (variant, name) in taken else "-"
    before = any(variant == "before" for variant, _ in taken)
    print("%d checks (folders), the median of %d rounds: CPU seconds (user and system) and "
          "peak resident MiB of each command.\n" % (len(folders), rounds))
    heads = ["command"]
    if before:
        heads += ["before: CPU", "before: peak"]
    heads += ["cold: CPU", "cold: peak", "empty cache: CPU", "warm cache: CPU",
              "warm cache: peak"]
    if before:
        heads += ["before / cold, CPU", "before / warm, CPU"]
    print("| " + " | ".join(heads) + " |")
    print("|---|" + "---:|" * (len(heads) - 1))
    for name, _ in COMMANDS:
        cells = ["`%s`" % name]
        if before:
            cells += ["%.1f" % median("before", name, 0), "%.0f" % median("before", name, 1)]
        cells += [shown("cold", name, 0, "%.1f"), shown("cold", name, 1, "%.0f"),
                  shown("filling", name, 0, "%.1f"), shown("warm", name, 0, "%.1f"),
                  shown("warm", name, 1, "%.0f")]
        if before:
            cells += ["%.1f" % (median("before", name, 0) / median("cold", name, 0)),
                      "%.0f" % (median("before", name, 0) / median("warm", name, 0))]
        print("| " + " | ".join(cells) + " |")
    page = os.path.join(work, "%s.html" % ("cold" if ("cold", "html") in taken else "warm"))
    print("\nThe page of `html`: %.2f MB." % (os.path.getsize(page) / 1e6))
    rendering = report_cost.rendering_seconds(page, 3)
    print("Headless Chromium, load and paint, the median of 3: %s." % (
        "not measured (no driver)" if rendering is None else "%.2f s" % rendering))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    making = commands.add_parser("make")
    making.add_argument("directory")
    making.add_argument("--hosts", type=int, default=10000)
    making.add_argument("--weeks", type=int, default=52)
    making.add_argument("--repeats", type=int, default=3)
    checking = commands.add_parser("check")
    checking.add_argument("build", help="a build tree of the product with its tests")
    checking.add_argument("directory")
    measuring = commands.add_parser("measure")
    measuring.add_argument("directory")
    measuring.add_argument("--checks", type=int, default=0,
                           help="only the first CHECKS weekly folders (default: all)")
    measuring.add_argument("--rounds", type=int, default=1)
    measuring.add_argument("--variants", default=",".join(VARIANTS),
                           help="which to measure, in this order (default: %(default)s)")
    arguments = parser.parse_args()
    if arguments.command == "make":
        make(arguments.directory, arguments.hosts, arguments.weeks, arguments.repeats)
    elif arguments.command == "check":
        check(arguments.build, arguments.directory)
    else:
        taken, folders, work = measure(arguments.directory, arguments.checks, arguments.rounds,
                                       os.environ.get("VELLASTRON_BENCH_BEFORE"),
                                       arguments.variants.split(","))
        table(taken, folders, work, arguments.rounds)


if __name__ == "__main__":
    main()
