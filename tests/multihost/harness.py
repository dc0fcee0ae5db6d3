"""What the runners of jobs on test hosts share: the multi-host runner
(run_case.py beside this file) and the Slurm runner (tests/slurm/run_case.py).

A runner is a table of entries, one per case, handed to main(): main parses
the command line, skips or fails when the machine cannot make test hosts,
runs the case in a temporary folder and turns a Failure into the runner's
exit status. Every runner also has a `hold` entry, a cluster held until told
to stop, through which check_teardown() proves that the runner's clusters go
away whole when it fails or is stopped by a signal.
"""

import argparse
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import testcluster
from vellastron_testing import alive, results_file_name_pattern

SKIP_STATUS = 77


class Failure(Exception):
    """A case found something wrong; the message says what."""


# --- reading what a job left -----------------------------------------------------
def read_lines(path):
    with open(path, newline="") as text:
        return text.read().splitlines()


# The run's context record, which the batch scripts write beside the results file.
CONTEXT_SUFFIX = ".context.json"


def results_files(directory):
    return sorted(name for name in os.listdir(directory)
                  if name.startswith("results_") and not name.endswith(CONTEXT_SUFFIX))


def the_results_file(directory, root_host):
    """The one results file in `directory`, named after the root's host: its
    name and its lines. Raises Failure when there is not exactly that one."""
    names = results_files(directory)
    pattern = re.compile(results_file_name_pattern(root_host))
    if len(names) != 1 or not pattern.fullmatch(names[0]):
        raise Failure("expected one results file named after %s in %s, found %s"
                      % (root_host, directory, names))
    return names[0], read_lines(os.path.join(directory, names[0]))


def running_program(pids, binary):
    """Those of `pids` whose program is `binary`."""
    real_binary = os.path.realpath(binary)
    found = []
    for pid in pids:
        try:
            if os.path.realpath("/proc/%d/exe" % pid) == real_binary:
                found.append(pid)
        except OSError:
            pass  # gone meanwhile
    return found


def until_empty(find, seconds):
    """Calls find() until it returns something empty or `seconds` have
    passed; returns its last answer."""
    deadline = time.monotonic() + seconds
    while True:
        found = find()
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


# --- a runner's start and end ---------------------------------------------------------
def exit_on_signals():
    """SIGTERM and SIGHUP end the runner as an exception would, so that its
    clusters are torn down on the way out (SIGINT does so already)."""
    def leave(signum, _frame):
        raise SystemExit(128 + signum)
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, leave)


def unavailable_status(check, what):
    """None when check() finds the machine able; otherwise prints why on one
    line and returns the runner's status: 77, a skip, or 1, a failure, where
    VELLASTRON_MULTIHOST_REQUIRED=1 (the project's CI) demands the tests."""
    try:
        check()
    except testcluster.Unavailable as reason:
        if os.environ.get("VELLASTRON_MULTIHOST_REQUIRED") == "1":
            print("FAIL: %s are required, but %s" % (what, reason))
            return 1
        print("SKIP: %s cannot run here: %s" % (what, reason))
        return SKIP_STATUS
    return None


class Entry:
    """One case of a runner: run(args, workdir), the command-line options it
    needs, and whether it needs the machine to make test hosts."""

    def __init__(self, run, needs=(), machine=True):
        self.run = run
        self.needs = tuple(needs)
        self.machine = machine


def main(entries, hold, name, what, check_prerequisites, options):
    """A runner's main: `entries` {case: Entry}; `hold(workdir, fail)` the
    held cluster of check_teardown; `name` names the temporary folder;
    `what` and `check_prerequisites` as for unavailable_status; `options`
    {option: its choices, or None for any value}. Returns the exit status."""
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=sorted(entries) + ["hold"])
    for option, choices in options.items():
        parser.add_argument("--" + option, choices=choices)
    parser.add_argument("--workdir")
    parser.add_argument("--fail", action="store_true")
    args = parser.parse_args()

    exit_on_signals()

    if args.case == "hold":
        hold(args.workdir, args.fail)
        return 0

    entry = entries[args.case]
    if entry.machine:
        status = unavailable_status(check_prerequisites, what)
        if status is not None:
            return status
    missing = ["--" + option for option in entry.needs if not getattr(args, option)]
    if missing:
        parser.error("%s needs %s" % (args.case, ", ".join(missing)))

    workdir = tempfile.mkdtemp(prefix="vellastron-%s-" % name)
    try:
        entry.run(args, workdir)
    except Failure as failure:
        print("FAIL: %s" % failure)
        return 1
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    return 0


# --- checking a runner's teardown -----------------------------------------------------
def hold(state, fail):
    """The end of a `hold` entry, with its cluster up: prints the cluster's
    state as one line of JSON, then fails on purpose or waits for a signal.

    The state holds "pids", the processes that must be gone after the
    teardown, and "namespaces", the network namespaces that must be empty;
    anything else is for the runner's own check_state."""
    print(json.dumps(state), flush=True)
    if fail:
        raise RuntimeError("failing on purpose")
    while True:
        signal.pause()


def check_teardown(runner, workdir, ways, check_state=lambda state: [],
                   start_timeout=120, stop_timeout=90):
    """Runs `runner hold` once per way of ending it, `ways` [(label, signal
    or None for a failure of its own)], and checks that each held cluster
    went away whole. check_state(state) gives further problems of a state.
    Raises Failure with every problem."""
    problems = []
    for number, (way, sig) in enumerate(ways):
        child_dir = os.path.join(workdir, "held-%d" % number)
        os.makedirs(child_dir)
        command = [sys.executable, os.path.abspath(runner), "hold",
                   "--workdir", child_dir] + (["--fail"] if sig is None else [])
        started = time.monotonic()
        state, way_problems = hold_and_stop(command, sig, start_timeout, stop_timeout)
        if state is not None:
            way_problems += check_state(state)
            way_problems += left_behind(state["pids"], set(state["namespaces"]))
        if not way_problems:
            print("%s: held and torn down in %.1f s" % (way, time.monotonic() - started))
        problems += ["%s: %s" % (way, problem) for problem in way_problems]
    if problems:
        raise Failure("\n".join(problems))


def hold_and_stop(command, sig, start_timeout, stop_timeout):
    """Runs `command`, a runner that builds a cluster, prints its state as
    one line of JSON and holds the cluster, then stops it with `sig` (None:
    the runner is to fail by itself once it has printed).

    Returns (state, problems): the state printed, None if none came, and
    what went wrong in the stopping.
    """
    child = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    problems = []
    state = None
    try:
        ready, _, _ = select.select([child.stdout], [], [], start_timeout)
        line = child.stdout.readline() if ready else ""
        state = json.loads(line) if line else None
        if state is None:
            child.send_signal(signal.SIGTERM)
            child.wait(timeout=stop_timeout)
            problems.append("the held cluster did not come up: %s" % child.stderr.read())
            return None, problems
        if sig is not None:
            child.send_signal(sig)
        child.wait(timeout=stop_timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
        problems.append("the runner did not end within %d s" % stop_timeout)
    finally:
        child.stdout.close()
        child.stderr.close()
    if child.returncode == 0:
        problems.append("the runner ended with status 0")
    return state, problems


def left_behind(pids, namespaces):
    """Which of `pids` still run, and which processes are still in any of
    the network namespaces `namespaces`: described, and killed."""
    living = [pid for pid in pids if alive(pid)]
    members = testcluster.namespace_members(namespaces)
    for pid in set(living + members):
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    if living or members:
        return ["left behind processes %s (namespace members %s)" % (living, members)]
    return []
