"""vellastron-report drain and recheck against real Slurm clusters
(slurmcluster.py), on fleets whose weekly checks are made beforehand by the
real benchmark under the test-only MPI profiling library (weekly_runs.py).
The report tool runs on the gateway, where scontrol reaches the controller,
as a site runs it on a login node.

The site's fleet, on four nodes: a root on login-01, which is no Slurm
node, and two simulated workers on each of node-01, node-02,
node-03.hpc.example.org (a fully qualified name, node node-03) and node-04.
From week 5 node-02 keeps 70% of its rate in the low speed phase, node-03
75% everywhere and node-04 70% in the high speed phase; in week 7 node-02
is back, the others are not. So at week 6 three of four nodes regressed,
each confirmed by the week before. An operator drained node-03 for a reason
of their own; drain must leave it so.

The operators' fleet, on three nodes n1, n2 and n3 (operator_cases): hosts
n1. (a trailing dot: node n1), n2 and n3, a root on login-01, and two
hosts whose names would act on a terminal. From week 5 n2, n3 and both
odd hosts keep 70% of their rate in the low speed phase: at week 6 two of
the three nodes regressed.
"""

import collections
import os
import re
import signal
import subprocess
import time

import slurmcluster
import weekly_runs

HERE = os.path.dirname(os.path.abspath(__file__))
REPORT_TOOL = os.path.join(HERE, "..", "..", "tools", "report", "vellastron-report")

NODES = ["node-01", "node-02", "node-03", "node-04"]
ROOT = "login-01"
HOSTS = ["node-01", "node-02", "node-03.hpc.example.org", "node-04"]
WEEKS = 7
OPERATOR_REASON = "memory replaced, burn-in pending"

# week -> {host: (factor on the seconds, phases)}
SLOWER = {
    4: {"node-02": (1 / 0.7, (1,)), "node-03.hpc.example.org": (1 / 0.75, (0, 1, 2)),
        "node-04": (1 / 0.7, (2,))},
    5: {"node-02": (1 / 0.7, (1,)), "node-03.hpc.example.org": (1 / 0.75, (0, 1, 2)),
        "node-04": (1 / 0.7, (2,))},
    6: {"node-03.hpc.example.org": (1 / 0.75, (0, 1, 2)), "node-04": (1 / 0.7, (2,))},
}

# The day of week 5, whose check confirmed the drops.
REASONS = {
    "node-02": "vellastron: low speed -30.0% against its own median (confirmed); "
               "drained since 2024-12-10",
    "node-04": "vellastron: high speed -30.0% against its own median (confirmed); "
               "drained since 2024-12-10",
}


Fleet = collections.namedtuple("Fleet", "nodes root hosts weeks slower")
SITE = Fleet(NODES, ROOT, HOSTS, WEEKS, SLOWER)

# The operators' fleet.
SPOOF = "x\rscontrol update NodeName=n1 State=DRAIN Reason=spoof"
BLACK = "x\x1b[30;40m"
LOW_SPEED = (1 / 0.7, (1,))
OPERATORS = Fleet(["n1", "n2", "n3"], ROOT, ["n1.", "n2", "n3", SPOOF, BLACK], 6,
                  {week: {host: LOW_SPEED for host in ("n2", "n3", SPOOF, BLACK)}
                   for week in (4, 5)})


def make_fleet(fleet, binary, launcher, shim, folder):
    """runs/weekN/ with week N's results file, for each week of the fleet."""
    return weekly_runs.make_weeks(binary, launcher, shim, os.path.join(folder, "runs"),
                                  fleet.root, fleet.hosts, fleet.weeks, fleet.slower)


def drain(cluster, weeks, *options, env=None, command="drain", stdout=subprocess.PIPE,
          after=()):
    """vellastron-report COMMAND on the gateway: (status, stdout, stderr);
    after: words after the inputs."""
    argv = ["python3", REPORT_TOOL, command] + list(options) + list(weeks) + list(after)
    done = subprocess.run(cluster.client_command(argv), stdin=subprocess.DEVNULL,
                          stdout=stdout, stderr=subprocess.PIPE, text=True,
                          errors="backslashreplace", env=env or cluster.environment(),
                          timeout=300)
    print("$ vellastron-report %s %s runs/week0 ... runs/week%d %s\n%s%s(exit status %d)"
          % (command, " ".join(options), len(weeks) - 1, " ".join(after), done.stdout or "",
             done.stderr, done.returncode))
    return done.returncode, done.stdout, done.stderr


def states(cluster):
    """{node: (state, reason)} as scontrol shows them."""
    found = {}
    for line in cluster.client(["scontrol", "show", "node", "--oneliner"]).stdout.splitlines():
        name = re.match(r"NodeName=(\S+)", line).group(1)
        state = re.search(r" State=(\S+)", line).group(1)
        reason = re.search(r" Reason=(.*) \[[^\]]*\]$", line)
        found[name] = (state, reason.group(1) if reason else "")
    return found


def drained(state):
    return "DRAIN" in state[0].split("+")


def commands(stdout):
    return [line for line in stdout.splitlines() if line and not line.startswith("#")]


def drain_line(node):
    return 'scontrol update NodeName=%s State=DRAIN Reason="%s"' % (node, REASONS[node])


def expect(problems, condition, message):
    if not condition:
        problems.append(message)


def set_aside_by_operator(cluster):
    cluster.client(["scontrol", "update", "NodeName=node-03", "State=DRAIN",
                    "Reason=" + OPERATOR_REASON])


def check_apply(cluster, weeks, problems):
    """scontrol failing; a dry run that changes nothing; --apply drains the
    regressed nodes with the reason and leaves the operator's node alone."""
    # A configuration that scontrol refuses at once.
    broken = cluster.path("etc", "broken.conf")
    open(broken, "w").close()
    env = dict(cluster.environment(), SLURM_CONF=broken)
    status, stdout, stderr = drain(cluster, weeks[:6], "--max-nodes", "3", env=env)
    expect(problems, status == 2 and stderr.startswith("vellastron-report: scontrol show node")
           and "failed:" in stderr, "scontrol's failure: status %d, %r" % (status, stderr))

    before = states(cluster)
    status, stdout, stderr = drain(cluster, weeks[:6], "--max-nodes", "3")
    expect(problems, status == 3 and stderr == "", "dry run: status %d, %r" % (status, stderr))
    expect(problems, sorted(commands(stdout)) == [drain_line("node-02"), drain_line("node-04")],
           "dry run: the commands are %s" % commands(stdout))
    left_alone = ('# node node-03 (host "node-03.hpc.example.org") regressed; left alone: '
                  "drained by someone else (%s)" % OPERATOR_REASON)
    expect(problems, left_alone in stdout.splitlines(),
           "dry run: node-03 not said to be left alone")
    expect(problems, "# not Slurm nodes: %s\n" % ROOT in stdout, "login-01 not listed apart")
    expect(problems, states(cluster) == before,
           "the dry run changed %s into %s" % (before, states(cluster)))

    status, stdout, stderr = drain(cluster, weeks[:6], "--max-nodes", "3", "--apply")
    expect(problems, status == 3 and stderr == "", "--apply: status %d, %r" % (status, stderr))
    after = states(cluster)
    for node in ("node-02", "node-04"):
        expect(problems, drained(after[node]) and after[node][1] == REASONS[node],
               "%s not drained with its reason: %s" % (node, after[node]))
    expect(problems, after["node-03"] == before["node-03"],
           "the operator's node-03 changed: %s" % (after["node-03"],))
    expect(problems, not drained(after["node-01"]), "node-01 drained: %s" % (after["node-01"],))
    return after


def case_apply(cluster, weeks, _workdir):
    set_aside_by_operator(cluster)
    problems = []
    check_apply(cluster, weeks, problems)
    return problems


def case_resume(cluster, weeks, _workdir):
    """After week 7, node-02 is ok again and resumed; node-04, drained by
    drain too, is still regressed and stays; the operator's node-03 stays."""
    set_aside_by_operator(cluster)
    problems = []
    before = check_apply(cluster, weeks, problems)
    status, stdout, stderr = drain(cluster, weeks, "--max-nodes", "3", "--resume")
    expect(problems, commands(stdout) == ["scontrol update NodeName=node-02 State=RESUME"],
           "--resume dry run: %s" % commands(stdout))
    expect(problems, states(cluster) == before, "the dry run of --resume changed the nodes")
    status, stdout, stderr = drain(cluster, weeks, "--max-nodes", "3", "--resume", "--apply")
    expect(problems, status == 3 and stderr == "", "--resume: status %d, %r" % (status, stderr))
    after = states(cluster)
    expect(problems, not drained(after["node-02"]), "node-02 still drained: %s"
           % (after["node-02"],))
    for node in ("node-03", "node-04"):
        expect(problems, after[node] == before[node], "%s changed: %s into %s"
               % (node, before[node], after[node]))
    return problems


# --- operators at work, and what the terminal shows ------------------------------------
OURS = ("vellastron: low speed -30.0% against its own median (confirmed); "
        "drained since 2024-12-10")
DIMM = "operator: DIMM swap\x1b[8m"
DIMM_SHOWN = "operator: DIMM swap\\x1b[8m"

# scontrol, whose first answer with every node, while {hold} is there, is
# held back once it is read, until {go} is there: an operator's change made
# meanwhile falls between the tool's plan and its updates.
SCONTROL = """#!/bin/sh
if [ "$*" = "show node --oneliner" ] && [ -e '{hold}' ]; then
  rm -f '{hold}'
  '{scontrol}' "$@" >'{answer}' || exit
  touch '{read}'
  tries=0
  until [ -e '{go}' ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 600 ] || exit 1
    sleep 0.1
  done
  cat '{answer}'
  exit
fi
exec '{scontrol}' "$@"
"""


def slow_scontrol(cluster, workdir):
    """The environment whose scontrol holds its first answer back, and the
    paths of the wrapper's hold, read and go files."""
    folder = os.path.join(workdir, "held")
    os.makedirs(folder)
    paths = {name: os.path.join(folder, name) for name in ("hold", "read", "go", "answer")}
    with open(os.path.join(folder, "scontrol"), "w") as out:
        out.write(SCONTROL.format(scontrol=slurmcluster.which("scontrol"), **paths))
    os.chmod(os.path.join(folder, "scontrol"), 0o755)
    env = cluster.environment()
    env["PATH"] = folder + ":" + env["PATH"]
    return env, paths


def set_node(cluster, node, state, reason=None):
    argv = ["scontrol", "update", "NodeName=" + node, "State=" + state]
    cluster.client(argv + (["Reason=" + reason] if reason else []))


def responding(cluster, node, within=60):
    """Waits until node answers Slurm again: a node just resumed shows
    NOT_RESPONDING until its slurmd answers the controller's ping, which a
    loaded machine can take seconds to send and answer."""
    deadline = time.monotonic() + within
    while True:
        state = states(cluster)[node][0]
        if "NOT_RESPONDING" not in state.split("+") and not state.endswith("*"):
            return
        if time.monotonic() > deadline:
            raise AssertionError("%s still %s %d s after its resume" % (node, state, within))
        time.sleep(0.2)


def not_responding(cluster, node, reason=None):
    """node with its slurmd stopped, then resumed: Slurm asks a node it
    resumes to answer, and shows it not responding until it does. Then
    drained with reason, where one is given."""
    cluster.daemons["slurmd-" + node].send_signal(signal.SIGSTOP)
    if not drained(states(cluster)[node]):
        set_node(cluster, node, "DRAIN", "to be resumed")
    set_node(cluster, node, "RESUME")
    if reason:
        set_node(cluster, node, "DRAIN", reason)


def lines_without(stdout, prefix):
    return [line for line in stdout.splitlines() if not line.startswith(prefix)]


def case_operators(cluster, weeks, workdir):
    problems = []
    before = states(cluster)
    # The cap at three nodes: two regressed, beyond --max-nodes 1 (10% of
    # three is none), named; a dry run and --apply alike change nothing.
    for options in ([], ["--apply"]):
        status, stdout, stderr = drain(cluster, weeks, *options)
        lines = stdout.splitlines()
        expect(problems, status == 3 and stderr == "" and commands(stdout) == [],
               "capped %s: status %d, commands %s" % (options, status, commands(stdout)))
        expect(problems, lines[:3] == [
            "# 2 of 3 Slurm nodes regressed (67%); the cap is 1 (the larger of --max-nodes 1 "
            "and 10% of them)",
            "# beyond the cap, none is drained: a cause across the fleet is more likely; "
            "see class events",
            "# would have drained: node n2, node n3"], "the cap is not explained: %s" % lines)
        # Host names that would act on a terminal are escaped, as history does.
        expect(problems, not re.search(r"[\x00-\x08\x0b-\x1f\x7f]", stdout),
               "a control character on the terminal: %r" % stdout)
        unknown = [line for line in lines if line.startswith("# not Slurm nodes: ")]
        expect(problems, len(unknown) == 1 and sorted(unknown[0][19:].split(", ")) == sorted(
            [SPOOF.replace("\r", "\\x0d"), BLACK.replace("\x1b", "\\x1b"), ROOT]),
            "the odd hosts are not shown escaped: %s" % lines)
    expect(problems, states(cluster) == before, "the capped drain changed the nodes")

    # A reader that went away: nothing is done, and the status says so.
    reader, writer = os.pipe()
    os.close(reader)
    for options in (["--max-nodes", "2"], ["--max-nodes", "2", "--apply"]):
        status, _, stderr = drain(cluster, weeks, *options, stdout=writer)
        expect(problems, status == 1 and stderr == "vellastron-report: cannot write the "
               "output: the reader went away (broken pipe)\n",
               "a broken pipe %s: status %d, %r" % (options, status, stderr))
    os.close(writer)
    expect(problems, states(cluster) == before, "drain with no reader changed the nodes")

    # Operators between the plan and the updates: n1 (host n1., ok) drained
    # by drain before, to be resumed, and n2 (regressed) to be drained, are
    # each drained by an operator meanwhile; n3 is drained as planned.
    set_node(cluster, "n1", "DRAIN", OURS)
    env, paths = slow_scontrol(cluster, workdir)
    open(paths["hold"], "w").close()
    argv = ["python3", REPORT_TOOL, "drain", "--max-nodes", "2", "--resume", "--apply"] + weeks
    process = subprocess.Popen(cluster.client_command(argv), stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=env)
    deadline = time.monotonic() + 120
    while not os.path.exists(paths["read"]) and time.monotonic() < deadline:
        time.sleep(0.1)
    set_node(cluster, "n1", "DRAIN", "operator: burn-in")
    set_node(cluster, "n2", "DRAIN", DIMM)
    open(paths["go"], "w").close()
    stdout, stderr = process.communicate(timeout=300)
    print("$ vellastron-report drain --max-nodes 2 --resume --apply (operators meanwhile)\n"
          "%s%s(exit status %d)" % (stdout, stderr, process.returncode))
    after = states(cluster)
    expect(problems, process.returncode == 3 and stderr == "",
           "the race: status %d, %r" % (process.returncode, stderr))
    expect(problems, commands(stdout) == ['scontrol update NodeName=n3 State=DRAIN Reason="%s"'
                                          % OURS], "the race ran %s" % commands(stdout))
    for shown, state in (('node n1 (host "n1.")', "IDLE+DRAIN (operator: burn-in)"),
                         ("node n2", "IDLE+DRAIN (%s)" % DIMM_SHOWN)):
        expect(problems, "# %s changed since the plan, now %s: left alone" % (shown, state)
               in stdout.splitlines(), "the race: %s not said to be left alone" % shown)
    expect(problems, "# node n3 now: IDLE+DRAIN (%s)" % OURS in stdout.splitlines(),
           "the race: n3 not shown as Slurm shows it after")
    expect(problems, after["n1"] == ("IDLE+DRAIN", "operator: burn-in")
           and after["n2"] == ("IDLE+DRAIN", DIMM) and after["n3"] == ("IDLE+DRAIN", OURS),
           "the race left %s" % after)

    # Nodes that do not respond: n1 drained by drain and ok again, n2
    # regressed; neither is touched, by drain --resume nor by recheck.
    set_node(cluster, "n3", "RESUME")
    responding(cluster, "n3")
    not_responding(cluster, "n1", OURS)
    not_responding(cluster, "n2")
    try:
        status, stdout, stderr = drain(cluster, weeks, "--max-nodes", "2", "--resume",
                                       "--apply")
        expect(problems, commands(stdout) == ['scontrol update NodeName=n3 State=DRAIN '
                                              'Reason="%s"' % OURS],
               "not responding: drain ran %s" % commands(stdout))
        for line in ('# node n1 (host "n1.") stays drained: not responding',
                     "# node n2 regressed; left alone: not responding"):
            expect(problems, line in stdout.splitlines(), "not responding: no %r" % line)
        status, stdout, stderr = drain(cluster, weeks, "--apply", command="recheck",
                                       after=["--", "false"])
        expect(problems, status == 0 and commands(stdout) == []
               and '# node n1 (host "n1.") stays drained: not responding' in stdout.splitlines(),
               "not responding: recheck %d, %r" % (status, stdout))
        after = states(cluster)
        expect(problems, after["n1"] == ("IDLE+DRAIN+NOT_RESPONDING", OURS)
               and after["n2"] == ("IDLE+NOT_RESPONDING", ""), "not responding: %s" % after)
    finally:
        for node in ("n1", "n2"):
            cluster.daemons["slurmd-" + node].send_signal(signal.SIGCONT)
    return problems


CASES = {"drain_apply": (SITE, case_apply), "drain_resume": (SITE, case_resume),
         "drain_operators": (OPERATORS, case_operators)}
