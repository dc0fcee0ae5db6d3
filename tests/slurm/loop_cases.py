"""The weekly loop on a real Slurm cluster of three nodes: the README's
weekly script (tools/report/README.md, "Checking a cluster every week"), as
root's cron runs it, week after week with no one in between.

The script runs as it is written, on the installed tree of this build
(cmake --install: share/vellastron/slurm/check.sh and openmpi.sbatch, and
bin/vellastron-report), from the gateway, with cron's bare environment: no
OMPI_ALLOW_RUN_AS_ROOT, so the batch script must give Open MPI its
permission itself. Only the folders, the processes a node (1: jobs of three
processes at most), the runs (1) and the bound on a job's start (1 minute)
are this cluster's.

Weeks 0 to 5 are made beforehand (weekly_runs.py): loop-1 the root and a
simulated worker on each of loop-2 and loop-3. From week 6 each week is
the script's own jobs of the real benchmark on the nodes, under the test
library: the week's date, and loop-3 at 70% of its speed in the low speed
phase while it is slow.

    week 6   loop-3 drops: suspect; nothing changes
    week 7   loop-3 slow again: regressed, drained
    week 8   the check skips loop-3; recheck measures it in its reservation,
             still slow: drained again, the day of its first drain kept
    week 9   loop-3 is well; the check skips it, recheck returns it
    week 10  all three checked, all ok
    week 11  a user's job holds every node: the check has no idle node,
             says so, and the script ends
    week 12  a user's job takes the nodes right after the check's sinfo
             (a wrapper of sinfo times it): the check's job does not start
             within its bound, Slurm removes it, and the script ends

Each week prints its verdict, the Slurm commands run and the nodes' states
after.
"""

import collections
import json
import os
import re
import subprocess
import time

import drain_cases
import slurmcluster
import weekly_runs
from harness import Failure

HERE = os.path.dirname(os.path.abspath(__file__))
README = os.path.join(HERE, "..", "..", "tools", "report", "README.md")

NODES = ["loop-1", "loop-2", "loop-3"]
SLOW = "loop-3"
FACTOR = 1 / 0.7
MADE_BEFORE = 6
SCRIPT_TIMEOUT = 600

Week = collections.namedtuple("Week", "number slow busy status commands state exit message")
WHOLE, RACE = "the partition busy", "its nodes taken after sinfo's look"
DRAINED_SINCE = "2024-12-24"         # week 7, the check that drained it
REASON = ("vellastron: low speed -30.0% against its own median (confirmed); "
          "drained since " + DRAINED_SINCE)
RESERVE = ("scontrol create reservation ReservationName=vellastron-recheck Nodes=loop-3 "
           "StartTime=now Duration=UNLIMITED Users=root Flags=MAINT,IGNORE_JOBS")
RESUME = "scontrol update NodeName=loop-3 State=RESUME"
DRAIN = 'scontrol update NodeName=loop-3 State=DRAIN Reason="%s"' % REASON
UNRESERVE = "scontrol delete ReservationName=vellastron-recheck"
WEEKS = [
    # loop-3's status in history, the scontrol commands run, its state
    # after (and reason), the script's exit status, what check.sh says
    Week(6, True, None, "suspect", [], ("IDLE", ""), 0, None),
    Week(7, True, None, "regressed", [DRAIN], ("IDLE+DRAIN", REASON), 3, None),
    Week(8, True, None, "regressed", [RESERVE, RESUME, DRAIN, UNRESERVE],
         ("IDLE+DRAIN", REASON), 3, None),
    Week(9, False, None, "ok", [RESERVE, RESUME, UNRESERVE], ("IDLE", ""), 0, None),
    Week(10, False, None, "ok", [], ("IDLE", ""), 0, None),
    Week(11, False, WHOLE, "ok", [], ("ALLOCATED", ""), 2,
         r"check\.sh: no node is idle: nothing checked"),
    Week(12, False, RACE, "ok", [], ("ALLOCATED", ""), 2,
         r"check\.sh: partition vellastron, 3 nodes: job \d+ did not start within 1 minute: "
         r"removed by Slurm"),
]


def readme_script():
    """The README's weekly script, as it is written there."""
    with open(README) as text:
        found = re.findall(r"^```sh\n(#!/bin/sh\n# /srv/vellastron/weekly\.sh.*?)^```$",
                           text.read(), re.S | re.M)
    if len(found) != 1:
        raise Failure("the README has %d weekly scripts, not one" % len(found))
    return found[0]


def site_script(site, prefix):
    """The README's script with this cluster's folders and sizes."""
    script = readme_script()
    for old, new in (("/srv/vellastron", site),
                     ("/usr/share/vellastron/slurm", os.path.join(prefix, "share", "vellastron",
                                                                  "slurm")),
                     ("--tasks-per-node 4 --repeat 3",
                      "--tasks-per-node 1 --repeat 1 --start-within 1")):
        if old not in script:
            raise Failure("the README's weekly script no longer holds %r" % old)
        script = script.replace(old, new)
    path = os.path.join(site, "weekly.sh")
    with open(path, "w") as out:
        out.write(script)
    return path


BENCHMARK = """#!/bin/sh
# The benchmark under the test library: this week's date, and the seconds
# of a slow node on the nodes named in the settings.
. '{settings}'
readings='{normal}'
case " $slow " in *" $(hostname) "*) readings='{slow}' ;; esac
export LD_PRELOAD='{shim}' TZ=UTC VELLASTRON_TEST_EPOCH="$epoch"
export "VELLASTRON_TEST_WTIME_${{OMPI_COMM_WORLD_RANK:-0}}=$readings"
exec '{binary}' "$@"
"""


SINFO = """#!/bin/sh
# sinfo; and once, asked for a partition's nodes while {trigger} is there,
# a user's job then takes every node before the check submits its own.
'{sinfo}' "$@" || exit
case " $* " in *" --Node "*) ;; *) exit 0 ;; esac
[ -e '{trigger}' ] || exit 0
rm -f '{trigger}'
'{sbatch}' --parsable --exclusive --nodes={nodes} --time=10 --chdir='{folder}' \
  --wrap 'sleep 600' >'{trigger}.job' || exit
tries=0
until '{scontrol}' show job "$(cat '{trigger}.job')" --oneliner | grep -q ' JobState=RUNNING '; do
  tries=$((tries + 1))
  [ "$tries" -lt 300 ] || exit 1
  sleep 0.2
done
"""


def prepare(args, workdir, prefix):
    """The site's folder (the README's /srv/vellastron) with the weeks made
    before, the installed benchmark replaced by the test library's wrapper,
    and a bin folder for the job: the build's mpirun, and sinfo with a
    user who takes the nodes in its way once asked to."""
    site = os.path.join(workdir, "site")
    weekly_runs.make_weeks(args.binary, args.launcher, args.shim,
                           os.path.join(site, "runs", "before"), NODES[0], NODES[1:],
                           MADE_BEFORE, {}, ranks_per_host=1)
    installed = os.path.join(prefix, "bin", "vellastron-memory")
    with open(installed, "w") as out:
        out.write(BENCHMARK.format(settings=os.path.join(site, "settings"),
                                   normal=weekly_runs.clock(), slow=weekly_runs.clock(FACTOR, (1,)),
                                   shim=os.path.abspath(args.shim),
                                   binary=os.path.abspath(args.binary)))
    tools = os.path.join(workdir, "bin")
    os.makedirs(tools)
    with open(os.path.join(tools, "mpirun"), "w") as out:
        out.write("#!/bin/sh\nexec '%s' \"$@\"\n" % args.launcher)
    with open(os.path.join(tools, "sinfo"), "w") as out:
        out.write(SINFO.format(trigger=os.path.join(workdir, "take-the-nodes"),
                               nodes=len(NODES), folder=workdir,
                               **{name: slurmcluster.which(name)
                                  for name in ("sinfo", "sbatch", "scontrol")}))
    for path in (installed, os.path.join(tools, "mpirun"), os.path.join(tools, "sinfo")):
        os.chmod(path, 0o755)
    return site, tools


def cron_environment(cluster, prefix, tools):
    """What cron gives root's jobs, with the site's Slurm configuration: the
    tools installed where PATH finds them, and nothing of Open MPI's."""
    env = {"HOME": "/root", "LOGNAME": "root", "USER": "root", "SHELL": "/bin/sh",
           "PATH": ":".join([os.path.join(prefix, "bin"), tools, "/usr/bin", "/bin",
                             "/usr/sbin", "/sbin"])}
    env.update({name: cluster.environment()[name] for name in ("SLURM_CONF", "TMPDIR")})
    return env


def run_week(cluster, week, site, script, env):
    with open(os.path.join(site, "settings"), "w") as out:
        out.write("epoch=%d\nslow='%s'\n" % (
            weekly_runs.EPOCH + week.number * weekly_runs.WEEK, SLOW if week.slow else ""))
    return subprocess.run(cluster.client_command(["/bin/sh", script], site),
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, env=env,
                          timeout=SCRIPT_TIMEOUT)


def verdict(site, prefix):
    """{host: its worst status} and loop-3's why-lines, from history."""
    done = subprocess.run([os.path.join(prefix, "bin", "vellastron-report"), "history",
                           "--json", os.path.join(site, "runs")], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=300)
    order = ["regressed", "suspect", "ok", "new", "missing"]
    statuses, why = {}, []
    for record in json.loads(done.stdout)["records"]:
        host = record["host"]
        statuses[host] = min(statuses.get(host, "missing"), record["status"], key=order.index)
        if host == SLOW and record["status"] != "ok":
            why.append("%s %s" % (record["phase"], record["why"]))
    return statuses, why


def take_the_nodes(cluster, workdir):
    """A user's job on every node; its id once it runs."""
    job = int(cluster.client(["sbatch", "--parsable", "--exclusive", "--nodes=%d" % len(NODES),
                              "--time=10", "--chdir=" + workdir, "--wrap", "sleep 600"]
                             ).stdout.strip())
    until(cluster, lambda: cluster.jobs().get(job, {}).get("JobState") == "RUNNING",
          "the user's job %d to run" % job)
    return job


def give_the_nodes_back(cluster, job):
    cluster.client(["scancel", str(job)])
    until(cluster, lambda: all(state == ("IDLE", "") for state in
                               drain_cases.states(cluster).values()), "the nodes to be idle")


def until(cluster, condition, what):
    deadline = time.monotonic() + 60
    while not condition():
        if time.monotonic() > deadline:
            raise Failure("waited 60 s for %s\n%s" % (what, cluster.logs()))
        time.sleep(0.3)


def report_week(week, done, statuses, why, commands, states, reservations):
    """The week as the closing note shows it."""
    print("--- week %d (%s): loop-3 %s; the script's exit status %d\n%s\n"
          "scontrol commands run:\n%s\nnodes after: %s\nreservations: %s\n"
          "--- the script's output ---\n%s%s"
          % (week.number, week.busy or ("loop-3 slow" if week.slow else "loop-3 well"),
             statuses.get(SLOW), done.returncode, "\n".join("  " + line for line in why),
             "\n".join("  " + line for line in commands) or "  (none)",
             ", ".join("%s %s%s" % (name, state, " (%s)" % reason if reason else "")
                       for name, (state, reason) in sorted(states.items())),
             reservations, done.stdout, done.stderr))


def case_weekly_loop(cluster, args, workdir, prefix):
    site, tools = prepare(args, workdir, prefix)
    script = site_script(site, prefix)
    env = cron_environment(cluster, prefix, tools)
    trigger = os.path.join(workdir, "take-the-nodes")
    problems = []
    for week in WEEKS:
        holder = None
        if week.busy == WHOLE:
            holder = take_the_nodes(cluster, workdir)
        elif week.busy == RACE:
            open(trigger, "w").close()
        done = run_week(cluster, week, site, script, env)
        if week.busy == RACE and os.path.exists(trigger + ".job"):
            with open(trigger + ".job") as job:
                holder = int(job.read().strip())
        statuses, why = verdict(site, prefix)
        commands = [line for line in done.stdout.splitlines() if line.startswith("scontrol ")]
        states = drain_cases.states(cluster)
        reservations = cluster.client(["scontrol", "show", "reservation"]).stdout.strip()
        report_week(week, done, statuses, why, commands, states, reservations)
        label = "week %d: " % week.number
        expected = [
            (statuses.get(SLOW) == week.status, "loop-3 is %s" % statuses.get(SLOW)),
            (commands == week.commands, "scontrol ran %s" % commands),
            (states.get(SLOW) == week.state, "loop-3 is %s" % (states.get(SLOW),)),
            ([state for name, state in sorted(states.items()) if name != SLOW]
             == [("ALLOCATED" if week.busy else "IDLE", "")] * 2, "the nodes are %s" % states),
            (reservations == "No reservations in the system", "a reservation is left"),
            (done.returncode == week.exit, "the script ended with %d" % done.returncode),
            (re.search(week.message, done.stderr) if week.message
             else not re.search(r"check\.sh|vellastron-report|Traceback", done.stderr),
             "its messages: %r" % done.stderr),
        ]
        problems += [label + message for good, message in expected if not good]
        if holder is not None:
            give_the_nodes_back(cluster, holder)
        if problems:
            break
    return problems


CASES = {"weekly_loop": case_weekly_loop}
