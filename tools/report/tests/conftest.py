"""Shared helpers of the vellastron-report tests: running the command, and
running the real benchmark under the real launcher with the test-only MPI
profiling library preloaded into its ranks.

The build passes what the jobs need through the environment:
VELLASTRON_BINARY, VELLASTRON_SHIM, VELLASTRON_MPIEXEC and
VELLASTRON_MPI_FLAVOUR ("openmpi" or "mpich").

The tests import the report tool's package and the tests' support module
(tests/support); ctest puts both on PYTHONPATH, and so does this file for a
run by hand.
"""

import atexit
import datetime
import json
import math
import os
import pathlib
import shutil
import subprocess
import struct
import sys
import tempfile
import xml.etree.ElementTree as ElementTree
import zlib
from dataclasses import dataclass

import pytest

HERE = pathlib.Path(__file__).resolve().parent
COMMAND = HERE.parent / "vellastron-report"
DATA = HERE / "data"
ITERATIONS = 16777216

for folder in (HERE.parent, HERE.parents[2] / "tests" / "support"):
    if str(folder) not in sys.path:
        sys.path.insert(0, str(folder))

from vellastron_testing import (RESULTS_PREFIX, launcher_command,  # noqa: E402
                                refuse_job_where_none_is_claimed)

# The report tool's cache (of what the fleet's commands read) lives in a
# folder of the test session's own, never in the user's cache folder.
_CACHE_HOME = tempfile.mkdtemp(prefix="vellastron-test-cache-")
atexit.register(shutil.rmtree, _CACHE_HOME, True)
os.environ["XDG_CACHE_HOME"] = _CACHE_HOME

# 2024-11-05 09:41:07 in UTC: the start time of every scripted job.
EPOCH = 1730799667
STARTED = "2024-11-05T09:41:07"
TIME_TEXT = "local date 2024.11.05 time 09.41.07"


# Two MPI_Wtime readings per measurement, start then end: the root's three
# baseline kernels, or a worker's three phases. data/four-processes.txt and
# its console log were written by the benchmark with this job.
ROOT_CLOCK = [0, 0.25, 1, 1.5, 2, 3]
FOUR_PROCESSES = {
    "clocks": {0: ROOT_CLOCK,
               1: [0, 0.5, 0, 0.75, 0, 1.0],
               # 30% slower than its peers in the low speed phase only.
               2: [0, 0.49, 0, 0.975, 0, 0.96],
               3: [0, 0.52, 0, 0.78, 0, 1.04]},
    "names": {0: "node-00", 1: "node-a", 2: "node-b", 3: "node-b"},
}


def simulated_workers(epoch, hosts, ranks_per_host, seconds):
    """The test library's settings for a job of simulated workers on hosts,
    ranks_per_host each, from rank 1 in the order of hosts; seconds(host,
    rank) gives a worker's seconds in each phase."""
    settings = {"VELLASTRON_TEST_SIMULATED_SIZE": 1 + ranks_per_host * len(hosts),
                "VELLASTRON_TEST_EPOCH": epoch}
    for index, host in enumerate(hosts):
        for rank in range(index * ranks_per_host + 1, (index + 1) * ranks_per_host + 1):
            settings["VELLASTRON_TEST_SIMULATED_HOST_%d" % rank] = host
            settings["VELLASTRON_TEST_SIMULATED_SECONDS_%d" % rank] = ",".join(
                map(repr, seconds(host, rank)))
    return settings


def g(value):
    """value as the report writes it ("%g"), read back."""
    return float("%g" % value)


def seconds_of(readings, index):
    return readings[2 * index + 1] - readings[2 * index]


def rate_of(seconds):
    return math.inf if seconds == 0 else ITERATIONS / seconds


def millions(readings, index):
    """The millions per second of measurement index of a clock script."""
    return g(rate_of(seconds_of(readings, index)) / 1e6)


def png_size(data):
    """Width and height of a PNG whose signature, header chunk and end chunk
    are sound."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    length, kind = struct.unpack(">I4s", data[8:16])
    assert (length, kind) == (13, b"IHDR")
    header = data[16:29]
    assert struct.unpack(">I", data[29:33])[0] == zlib.crc32(b"IHDR" + header)
    assert data[-12:] == b"\0\0\0\0IEND\xaeB`\x82"
    return struct.unpack(">II", header[:8])


def svg_root_and_texts(path):
    """The root of an SVG chart and the texts it shows."""
    root = ElementTree.parse(path).getroot()
    assert root.tag == "{http://www.w3.org/2000/svg}svg"
    return root, ["".join(element.itertext()) for element in root.iter()
                  if element.tag.endswith("}text")]


@dataclass
class Result:
    status: int
    stdout: str
    stderr: str

    @property
    def error_lines(self):
        return [line for line in self.stderr.splitlines() if line]


def report(*arguments, cwd=None, timeout=300):
    """Runs vellastron-report as a user would, through its own #! line."""
    finished = subprocess.run([str(COMMAND)] + [str(argument) for argument in arguments],
                              cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                              text=True, timeout=timeout)
    return Result(finished.returncode, finished.stdout, finished.stderr)


def records(*files):
    """show --json of files that must all parse."""
    result = report("show", "--json", *files)
    assert result.status == 0, result.stderr
    return json.loads(result.stdout)


def number(value):
    """A figure from the JSON records, where infinity and not-a-number are strings."""
    return float(value) if isinstance(value, str) else value


def same_figure(actual, expected):
    actual = number(actual)
    if expected is None or actual is None:
        return actual is expected
    if math.isnan(expected):
        return math.isnan(actual)
    return actual == expected


@dataclass
class Job:
    console: str
    stderr: str
    results_files: list


class MpiLauncher:
    """Starts vellastron-memory jobs with the launcher options of the build's
    MPI implementation."""

    def __init__(self):
        names = ("VELLASTRON_BINARY", "VELLASTRON_SHIM", "VELLASTRON_MPIEXEC",
                 "VELLASTRON_MPI_FLAVOUR")
        missing = [name for name in names if not os.environ.get(name)]
        if missing:
            pytest.skip("real jobs need %s (set by the build's ctest)" % ", ".join(missing))
        self.binary, self.shim, self.mpiexec, self.flavour = (os.environ[n] for n in names)
        if self.flavour not in ("openmpi", "mpich"):
            pytest.fail("unknown MPI flavour %r" % self.flavour)

    def run(self, directory, processes, clocks=None, names=None, extra=None):
        """Runs a job of at most 6 processes in directory. clocks and names map
        a rank to its scripted MPI_Wtime readings and its processor name."""
        assert processes <= 6
        refuse_job_where_none_is_claimed()
        settings = {"LD_PRELOAD": self.shim, "TZ": "UTC", "VELLASTRON_TEST_EPOCH": EPOCH}
        for rank, readings in (clocks or {}).items():
            settings["VELLASTRON_TEST_WTIME_%d" % rank] = ",".join(repr(r) for r in readings)
        for rank, name in (names or {}).items():
            settings["VELLASTRON_TEST_NAME_%d" % rank] = name
        settings.update(extra or {})
        before = set(pathlib.Path(directory).iterdir())
        # stdin from /dev/null: the root's closing prompt then ends at once.
        finished = subprocess.run(launcher_command(self.mpiexec, self.flavour, processes, settings,
                                                   [self.binary]), cwd=directory,
                                  stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                  timeout=600)
        assert finished.returncode == 0, finished.stderr
        created = sorted(path for path in pathlib.Path(directory).iterdir()
                         if path not in before and path.name.startswith(RESULTS_PREFIX))
        return Job(finished.stdout, finished.stderr, created)


@pytest.fixture(scope="session")
def launcher():
    return MpiLauncher()


# --- weekly copies of a report, each with its context record ---------------------

def weekly_runs(folder, weeks=3):
    """A folder per week with a copy of the benchmark's results file under the
    name of that week's run, and its context record beside it."""
    made = []
    for week in range(weeks):
        run = folder / ("week%d" % week)
        run.mkdir(parents=True)
        path = run / ("%snode-00 @ local date 2024.11.%02d time 09.41.07.txt"
                      % (RESULTS_PREFIX, 5 + 7 * week))
        shutil.copyfile(DATA / "four-processes.txt", path)
        pathlib.Path(str(path) + ".context.json").write_text(
            json.dumps({"format": 1, "root": {"host": "node-00", "kernel_release": "6.%d" % week}}))
        made.append(path)
    return made


def started(day):
    """The start gauge's value of node-00's run of that day of November 2024
    at 09:41:07, the root's local time read in this machine's time zone."""
    return repr(datetime.datetime(2024, 11, day, 9, 41, 7).timestamp())


def with_record(path):
    return pathlib.Path(str(path) + ".context.json")


def required(tool):
    path = shutil.which(tool)
    if path is None:
        if os.environ.get("CI") == "true":
            pytest.fail("%s is not installed (scripts/test.sh installs it)" % tool)
        pytest.skip("%s is not installed" % tool)
    return path
