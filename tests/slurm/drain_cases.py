"""vellastron-report drain against a real Slurm cluster (slurmcluster.py)
of four nodes.

The fleet's weekly checks are made beforehand by the real benchmark under
the test-only MPI profiling library, on this machine: a root on login-01,
which is no Slurm node, and two simulated workers on each of node-01,
node-02, node-03.hpc.example.org (a fully qualified name, node node-03) and
node-04, with scripted seconds. From week 5 node-02 keeps 70% of its rate
in the low speed phase, node-03 75% everywhere and node-04 70% in the high
speed phase; in week 7 node-02 is back, the others are not. So at week 6
three of five hosts regressed, each confirmed by the week before.

An operator drained node-03 for a reason of their own; drain must leave it
so. The report tool runs on the gateway, where scontrol reaches the
controller, as a site runs it on a login node.
"""

import os
import re
import subprocess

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


def make_fleet(binary, launcher, shim, folder):
    """runs/weekN/ with week N's results file, for N in 0..WEEKS-1."""
    return weekly_runs.make_weeks(binary, launcher, shim, os.path.join(folder, "runs"), ROOT,
                                  HOSTS, WEEKS, SLOWER)


def drain(cluster, weeks, *options, env=None):
    """vellastron-report drain on the gateway: (status, stdout, stderr)."""
    argv = ["python3", REPORT_TOOL, "drain"] + list(options) + list(weeks)
    done = subprocess.run(cluster.client_command(argv), stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, env=env or cluster.environment(),
                          timeout=300)
    print("$ vellastron-report drain %s runs/week0 ... runs/week%d\n%s%s(exit status %d)"
          % (" ".join(options), len(weeks) - 1, done.stdout, done.stderr, done.returncode))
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
    status, stdout, stderr = drain(cluster, weeks[:6], "--max-percent", "70", env=env)
    expect(problems, status == 1 and stderr.startswith("vellastron-report: scontrol show node")
           and "failed:" in stderr, "scontrol's failure: status %d, %r" % (status, stderr))

    before = states(cluster)
    status, stdout, stderr = drain(cluster, weeks[:6], "--max-percent", "70")
    expect(problems, status == 3 and stderr == "", "dry run: status %d, %r" % (status, stderr))
    expect(problems, sorted(commands(stdout)) == [drain_line("node-02"), drain_line("node-04")],
           "dry run: the commands are %s" % commands(stdout))
    left_alone = ("# node-03 (node-03.hpc.example.org) regressed; left alone: IDLE+DRAIN by "
                  "someone else (%s)" % OPERATOR_REASON)
    expect(problems, left_alone in stdout.splitlines(),
           "dry run: node-03 not said to be left alone")
    expect(problems, "# not Slurm nodes: %s\n" % ROOT in stdout, "login-01 not listed apart")
    expect(problems, states(cluster) == before,
           "the dry run changed %s into %s" % (before, states(cluster)))

    status, stdout, stderr = drain(cluster, weeks[:6], "--max-percent", "70", "--apply")
    expect(problems, status == 3 and stderr == "", "--apply: status %d, %r" % (status, stderr))
    after = states(cluster)
    for node in ("node-02", "node-04"):
        expect(problems, drained(after[node]) and after[node][1] == REASONS[node],
               "%s not drained with its reason: %s" % (node, after[node]))
    expect(problems, after["node-03"] == before["node-03"],
           "the operator's node-03 changed: %s" % (after["node-03"],))
    expect(problems, not drained(after["node-01"]), "node-01 drained: %s" % (after["node-01"],))
    return after


def case_apply(cluster, weeks):
    set_aside_by_operator(cluster)
    problems = []
    check_apply(cluster, weeks, problems)
    return problems


def case_cap(cluster, weeks):
    """3 of 5 hosts regressed: beyond the default cap of 10%, and beyond 50%."""
    problems = []
    before = states(cluster)
    for options in (["--apply"], ["--apply", "--max-percent", "50"]):
        status, stdout, stderr = drain(cluster, weeks[:6], *options)
        expect(problems, status == 3 and stderr == "", "%s: status %d, %r"
               % (options, status, stderr))
        expect(problems, commands(stdout) == [], "%s ran %s" % (options, commands(stdout)))
        expect(problems, "# 3 of 5 hosts regressed (60%)" in stdout
               and "draining none" in stdout, "%s: the cap is not explained" % options)
    expect(problems, states(cluster) == before,
           "the capped drain changed %s into %s" % (before, states(cluster)))
    return problems


def case_resume(cluster, weeks):
    """After week 7, node-02 is ok again and resumed; node-04, drained by
    drain too, is still regressed and stays; the operator's node-03 stays."""
    set_aside_by_operator(cluster)
    problems = []
    before = check_apply(cluster, weeks, problems)
    status, stdout, stderr = drain(cluster, weeks, "--max-percent", "70", "--resume")
    expect(problems, commands(stdout) == ["scontrol update NodeName=node-02 State=RESUME"],
           "--resume dry run: %s" % commands(stdout))
    expect(problems, states(cluster) == before, "the dry run of --resume changed the nodes")
    status, stdout, stderr = drain(cluster, weeks, "--max-percent", "70", "--resume", "--apply")
    expect(problems, status == 3 and stderr == "", "--resume: status %d, %r" % (status, stderr))
    after = states(cluster)
    expect(problems, not drained(after["node-02"]), "node-02 still drained: %s"
           % (after["node-02"],))
    for node in ("node-03", "node-04"):
        expect(problems, after[node] == before[node], "%s changed: %s into %s"
               % (node, before[node], after[node]))
    return problems


CASES = {"drain_apply": case_apply, "drain_cap": case_cap, "drain_resume": case_resume}
