"""Weekly checks of a fleet made on this machine, beforehand, by the real
benchmark under the test-only MPI profiling library: a real root and
simulated workers on named hosts, with scripted seconds and a scripted
date a week apart. The Slurm cases judge such fleets as a site's weekly
checks, without a job on the cluster for each week."""

import os
import subprocess

from harness import Failure
from vellastron_testing import launcher_command

SECONDS = (0.5, 1.0, 2.0)      # a worker's seconds in the three phases
EPOCH = 1730799667             # 2024-11-05 09:41:07 UTC
WEEK = 7 * 24 * 3600


def clock(factor=1.0, phases=(0, 1, 2)):
    """MPI_Wtime readings of a root's three baseline kernels, or of a
    worker's three phases: SECONDS each, times factor in phases."""
    return ",".join(repr(reading) for phase, seconds in enumerate(SECONDS)
                    for reading in (0, seconds * (factor if phase in phases else 1.0)))


def make_weeks(binary, launcher, shim, folder, root, hosts, weeks, slower, ranks_per_host=2,
               first=0):
    """folder/weekN/ with week N's results file, for N from first, weeks of
    them; the folders, oldest first. slower: {week: {host: (factor on the
    seconds, phases)}}."""
    made = []
    for week in range(first, first + weeks):
        directory = os.path.join(folder, "week%d" % week)
        os.makedirs(directory)
        settings = {"LD_PRELOAD": os.path.abspath(shim), "TZ": "UTC",
                    "VELLASTRON_TEST_EPOCH": EPOCH + week * WEEK,
                    "VELLASTRON_TEST_NAME_0": root,
                    "VELLASTRON_TEST_WTIME_0": clock(),
                    "VELLASTRON_TEST_SIMULATED_SIZE": 1 + ranks_per_host * len(hosts)}
        for index, host in enumerate(hosts):
            factor, phases = slower.get(week, {}).get(host, (1.0, ()))
            seconds = [value * factor if phase in phases else value
                       for phase, value in enumerate(SECONDS)]
            for rank in range(index * ranks_per_host + 1, (index + 1) * ranks_per_host + 1):
                settings["VELLASTRON_TEST_SIMULATED_HOST_%d" % rank] = host
                settings["VELLASTRON_TEST_SIMULATED_SECONDS_%d" % rank] = ",".join(
                    map(repr, seconds))
        # Open MPI's launcher: the Slurm cases that judge fleets run in the
        # Open MPI build only.
        command = ["timeout", "300"] + launcher_command(launcher, "openmpi", 1, settings,
                                                        [os.path.abspath(binary)])
        done = subprocess.run(command, cwd=directory,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True)
        if done.returncode != 0 or len(os.listdir(directory)) != 1:
            raise Failure("week %d's run failed (status %d): %s %s"
                          % (week, done.returncode, done.stderr, os.listdir(directory)))
        made.append(directory)
    return made
