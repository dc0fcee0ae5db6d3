#!/usr/bin/env python3
"""One Slurm test: brings up a real Slurm cluster of three nodes on this
machine (slurmcluster.py), starts the real benchmark on it by one launch
route, checks what came out and tears the cluster down. The drain cases
(drain_cases.py) act on a cluster of their own with the report tool's
drain command instead.

    run_case.py CASE --binary BENCHMARK [--launcher MPIEXEC] [--build DIR --cmake CMAKE]
    run_case.py cleanup
    run_case.py readme                   (needs no cluster)
    run_case.py --list openmpi|mpich     (the cases of one implementation)

Exit status: 0 passed, 1 failed, 77 skipped (no namespaces or no Slurm
here; the reason is printed on one line). With VELLASTRON_MULTIHOST_REQUIRED=1
in the environment a machine that cannot run the cluster fails instead.

It imports the multi-host runner's modules and the tests' support module:
ctest puts tests/multihost and tests/support on PYTHONPATH; by hand, so
must the caller.
"""

import collections
import functools
import json
import os
import re
import signal
import subprocess
import sys
import time

import drain_cases
import harness
import loop_cases
import slurmcluster
from harness import Failure, read_lines
from vellastron_testing import check_report, expected_report

HERE = os.path.dirname(os.path.abspath(__file__))

SCRIPTS = os.path.join(HERE, "..", "..", "scripts", "slurm")

# Names in Slurm's own (sorted) order, the first one, the root's, the
# longest: a shorter name reported after it shows any character left behind.
NODES = ["alpha-head-node", "beta", "gamma-3"]
TASKS_PER_NODE = 2

# A job bound that only a hang reaches, below ctest's TIMEOUT, so that a
# hang is reported and the cluster still torn down here.
JOB_TIMEOUT = 240

# How a route's outcome is judged.
ONE_JOB = "one job"              # one MPI job of every task: one report, one file
SEPARATE_JOBS = "separate jobs"  # every task an MPI job of its own
TIME_LIMIT = "time limit"        # one job, its last worker held, stopped at its limit
REPEATED = "repeated"            # one batch job of two runs in a row: two files, two records

Case = collections.namedtuple("Case", "flavour route launch nodes expect")
INSTALLED = "installed sbatch"   # the route of a batch script installed by cmake --install

CASES = {
    # Open MPI: direct launch by srun through PMIx, and mpirun in a batch job.
    "openmpi_srun_pmix": Case("openmpi", "srun", ["--mpi=pmix"], 3, ONE_JOB),
    "openmpi_sbatch_mpirun": Case("openmpi", "sbatch", "openmpi.sbatch", 3, ONE_JOB),
    # MPICH: direct launch by srun through PMI-2, and Hydra in a batch job.
    "mpich_srun_pmi2": Case("mpich", "srun", ["--mpi=pmi2"], 3, ONE_JOB),
    "mpich_sbatch_mpirun": Case("mpich", "sbatch", "mpich.sbatch", 3, ONE_JOB),
    # The wrong routes: MPICH's processes find no process manager they can
    # talk to (PMIx, or none where the site's default is none), each starts
    # as an MPI job of one, and every one succeeds.
    "mpich_srun_pmix_trap": Case("mpich", "srun", ["--mpi=pmix"], 3, SEPARATE_JOBS),
    "mpich_srun_bare_trap": Case("mpich", "srun", [], 3, SEPARATE_JOBS),
    # The batch script with Slurm's shortest limit, one minute, and its last
    # worker held at its first clock reading: Slurm ends the job, and its
    # results file stops at a line that the report tool calls truncated.
    "openmpi_sbatch_time_limit": Case("openmpi", "sbatch", "openmpi.sbatch", 3, TIME_LIMIT),
    # The batch script asked for two runs in a row (--repeat 2).
    "openmpi_sbatch_repeat": Case("openmpi", "sbatch", "openmpi.sbatch", 3, REPEATED),
    # The batch scripts as cmake --install puts them, submitted from a folder
    # of their own: the program and the helpers come from the installed tree.
    "openmpi_sbatch_installed": Case("openmpi", INSTALLED, "openmpi.sbatch", 3, ONE_JOB),
    "mpich_sbatch_installed": Case("mpich", INSTALLED, "mpich.sbatch", 3, ONE_JOB),
}


# --- running a job -----------------------------------------------------------
class Outcome:
    def __init__(self, job_id, console, status, job, stderr):
        self.job_id = job_id
        self.console = console      # the report's lines as the route delivers them
        self.status = status        # the client's exit status (srun), None for sbatch
        self.job = job              # the controller's record of the job
        self.stderr = stderr

    def diagnostics(self, cluster):
        record = " ".join("%s=%s" % item for item in sorted((self.job or {}).items()))
        return ("--- console (%d lines) ---\n%s\n--- stderr ---\n%s\n--- job ---\n%s\n%s"
                % (len(self.console), "\n".join(self.console), self.stderr, record,
                   cluster.logs()))


def srun_command(case, binary):
    """The srun line of a route, as docs/slurm.md gives it."""
    return (["srun"] + case.launch
            + ["-N%d" % case.nodes, "-n%d" % (case.nodes * TASKS_PER_NODE), binary])


def run_srun(cluster, case, binary, launch_directory, label=False):
    argv = srun_command(case, binary)
    if label:
        # Tells the tasks' interleaved lines apart.
        argv.insert(-1, "--label")
    env = cluster.environment()
    process = subprocess.Popen(cluster.client_command(argv, launch_directory),
                               stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True, env=env,
                               start_new_session=True)
    try:
        stdout, stderr = process.communicate(timeout=JOB_TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        stdout, stderr = process.communicate()
        raise Failure("srun did not end within %d s\n%s\n%s\n%s"
                      % (JOB_TIMEOUT, stdout, stderr, cluster.logs()))
    jobs = cluster.jobs()
    if len(jobs) != 1:
        raise Failure("srun made %d jobs, not one: %s\n%s" % (len(jobs), sorted(jobs), stderr))
    job_id = next(iter(jobs))
    record = wait_for_end(cluster, job_id)
    return Outcome(job_id, stdout.splitlines(), process.returncode, record, stderr)


def install_tree(args, workdir):
    """cmake --install of the build into a prefix of the test's own; its
    bin folder, which a loaded module would put first on PATH."""
    prefix = os.path.join(workdir, "prefix")
    installed = subprocess.run([args.cmake, "--install", args.build, "--prefix", prefix],
                               stdin=subprocess.DEVNULL, capture_output=True, text=True,
                               timeout=300)
    if installed.returncode != 0:
        raise Failure("cmake --install failed: %s%s" % (installed.stdout, installed.stderr))
    return prefix


def run_sbatch(cluster, case, binary, launcher, launch_directory, options=(), prefix=None,
               arguments=()):
    # The batch script calls the launcher by its usual name; the one of this
    # build comes first on the job's PATH, as a loaded module would put it.
    # A script, not a link: Hydra looks for its proxy beside the path it was
    # started by.
    bin_directory = os.path.join(launch_directory, "..", "bin")
    os.makedirs(bin_directory)
    name = "mpirun" if case.flavour == "openmpi" else "mpirun.mpich"
    wrapper = os.path.join(bin_directory, name)
    with open(wrapper, "w") as out:
        out.write("#!/bin/sh\nexec '%s' \"$@\"\n" % launcher)
    os.chmod(wrapper, 0o755)
    env = cluster.environment()
    env["PATH"] = os.path.abspath(bin_directory) + ":" + env.get("PATH", "")
    # Submitted by root, as the weekly check is: the batch script gives Open
    # MPI its permission to run as root itself.
    for name in ("OMPI_ALLOW_RUN_AS_ROOT", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM"):
        env.pop(name, None)
    if prefix is not None:
        # Installed: the script takes the vellastron-memory first on PATH
        # and the helpers installed beside it, wherever it is submitted.
        env["PATH"] = os.path.join(prefix, "bin") + ":" + env["PATH"]
        script = os.path.join(prefix, "share", "vellastron", "slurm", case.launch)
        words = [script] + list(arguments)
    else:
        script = os.path.join(SCRIPTS, case.launch)
        words = [script] + list(arguments) + [binary]
        # Submitted from the project's folder, as docs/slurm.md says: the
        # scripts that the batch script uses are found there.
        os.symlink(os.path.realpath(os.path.join(SCRIPTS, "..")),
                   os.path.join(launch_directory, "scripts"))
    result = subprocess.run(cluster.client_command(["sbatch"] + list(options) + words,
                                                   launch_directory),
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, env=env, timeout=60)
    submitted = re.fullmatch(r"Submitted batch job (\d+)\s*", result.stdout)
    if result.returncode != 0 or not submitted:
        raise Failure("sbatch failed (status %d): %s%s"
                      % (result.returncode, result.stdout, result.stderr))
    job_id = int(submitted.group(1))
    record = wait_for_end(cluster, job_id)
    output = os.path.join(launch_directory, "vellastron-%d.out" % job_id)
    errors = os.path.join(launch_directory, "vellastron-%d.err" % job_id)
    console = read_lines(output) if os.path.exists(output) else []
    stderr = open(errors).read() if os.path.exists(errors) else "(no %s)\n" % errors
    return Outcome(job_id, console, None, record, stderr)


def wait_for_end(cluster, job_id):
    """Polls the controller until the job is in a final state; its record."""
    deadline = time.monotonic() + JOB_TIMEOUT
    while True:
        record = cluster.jobs().get(job_id)
        if record is not None and record.get("JobState") in slurmcluster.FINAL_STATES:
            return record
        if time.monotonic() > deadline:
            cluster.client(["scancel", str(job_id)], check=False)
            raise Failure("job %d did not end within %d s (%s)\n%s"
                          % (job_id, JOB_TIMEOUT, (record or {}).get("JobState"),
                             cluster.logs()))
        time.sleep(0.5)


def placement_of(cluster, record):
    """The host of every rank: Slurm's block distribution over the job's
    nodes in Slurm's order, TASKS_PER_NODE each."""
    hosts = cluster.client(["scontrol", "show", "hostnames", record["NodeList"]]).stdout.split()
    return [host for host in hosts for _ in range(TASKS_PER_NODE)]


def benchmark_left(cluster, binary):
    """Benchmark processes still on any node a while after the job ended."""
    def on_nodes():
        return ["%s: %d" % (node, pid) for node in cluster.node_names
                for pid in harness.running_program(cluster.hosts.processes_on(node), binary)]
    return harness.until_empty(on_nodes, 15)


# --- judging -------------------------------------------------------------------
# What a good route may write on its standard error. Hydra starts its proxies,
# one per node, with srun inside the batch job, which inherits the job's
# tasks per node and says that it ignores them.
HARMLESS_MESSAGES = [
    re.compile(r"srun: Warning: can't honor --ntasks-per-node set to \d+ which doesn't match "
               r"the requested tasks \d+ with the number of requested nodes \d+\. "
               r"Ignoring --ntasks-per-node\."),
]


def check_messages(outcome, problems):
    """A launch that works says nothing on standard error, but the above."""
    unexpected = [line for line in outcome.stderr.splitlines()
                  if not any(p.fullmatch(line) for p in HARMLESS_MESSAGES)]
    if unexpected:
        problems.append("unexpected messages on standard error: %s" % unexpected)


def check_accounting(outcome, problems):
    job = outcome.job
    if job.get("JobState") != "COMPLETED" or job.get("ExitCode") != "0:0":
        problems.append("Slurm recorded job %d as %s with ExitCode=%s, not COMPLETED with "
                        "ExitCode=0:0" % (outcome.job_id, job.get("JobState"),
                                          job.get("ExitCode")))
    if outcome.status not in (None, 0):
        problems.append("srun ended with status %d, not 0" % outcome.status)


def check_one_job(cluster, outcome, launch_directory, problems):
    """The whole report of one job of every task, on the console and in
    the one results file, named after rank 0's host."""
    placement = placement_of(cluster, outcome.job)
    if sorted(set(placement)) != sorted(cluster.node_names):
        problems.append("the job ran on %s, not on %s" % (sorted(set(placement)),
                                                          cluster.node_names))
    # Where docs/slurm.md sends a user to look for the results file.
    if outcome.job.get("BatchHost") != placement[0]:
        problems.append("Slurm gives %s as BatchHost, rank 0 ran on %s"
                        % (outcome.job.get("BatchHost"), placement[0]))
    try:
        name, file_lines = harness.the_results_file(launch_directory, placement[0])
    except Failure as failure:
        problems.append(str(failure))
        return
    expected = expected_report(placement, launch_directory)
    report_problems, captures, _ = check_report(outcome.console, file_lines, expected)
    problems += report_problems
    if not report_problems and captures.get("results_file") != name:
        problems.append("the console names %r, the folder holds %r"
                        % (captures.get("results_file"), name))
    if not report_problems:
        print("job %d: the whole report of %d processes on %s, one results file %r"
              % (outcome.job_id, len(placement), ", ".join(sorted(set(placement))), name))


HOST_FACTS = ("kernel_release", "c_library", "cpu_model", "logical_cpus", "memory_bytes",
              "transparent_huge_pages_enabled", "transparent_huge_pages_defrag")


def check_no_facts_left(launch_directory, problems):
    """The batch script removes the nodes' facts once it is done with them."""
    leftovers = [n for n in os.listdir(launch_directory) if n.startswith(".vellastron-facts")]
    if leftovers:
        problems.append("the batch script left %s behind" % leftovers)


def check_context(cluster, outcome, launch_directory, problems):
    """A batch job leaves one context record beside its results file, with
    the facts of every node of the allocation, each read on that node."""
    records = [n for n in os.listdir(launch_directory) if n.endswith(harness.CONTEXT_SUFFIX)]
    if len(records) != 1:
        problems.append("expected one context record, found %s" % records)
        return
    with open(os.path.join(launch_directory, records[0])) as stream:
        record = json.load(stream)
    if record.get("format") != 1 or record.get("slurm", {}).get("job_id") != str(outcome.job_id):
        problems.append("the context record is not format 1 of job %d: %s"
                        % (outcome.job_id, record))
        return
    hosts = {entry["host"]: entry for entry in record.get("hosts") or []}
    if sorted(hosts) != sorted(cluster.node_names):
        problems.append("the context record names hosts %s, not %s"
                        % (sorted(hosts), cluster.node_names))
    for name, entry in hosts.items():
        facts = entry.get("facts") or {}
        missing = [fact for fact in HOST_FACTS if facts.get(fact) is None]
        if facts.get("host") != name or missing:
            problems.append("node %s: facts %s (missing %s)" % (name, facts, missing))
    check_no_facts_left(launch_directory, problems)


def check_repeats(outcome, launch_directory, problems):
    """Two runs of one job: two results files, each with its own context
    record, which the report tool takes as two repeats of one check."""
    names = harness.results_files(launch_directory)
    if len(names) != 2:
        problems.append("expected two results files, found %s" % names)
        return
    for name in names:
        path = os.path.join(launch_directory, name + harness.CONTEXT_SUFFIX)
        if not os.path.exists(path):
            problems.append("no context record beside %r" % name)
            continue
        with open(path) as stream:
            record = json.load(stream)
        if record.get("results_file") != name or \
                record.get("slurm", {}).get("job_id") != str(outcome.job_id):
            problems.append("the record beside %r is another run's: %s" % (name, record))
    check_no_facts_left(launch_directory, problems)
    report = subprocess.run([os.path.join(HERE, "..", "..", "tools", "report",
                                          "vellastron-report"), "history", "--json",
                             launch_directory], stdin=subprocess.DEVNULL,
                            capture_output=True, text=True, timeout=120)
    checks = json.loads(report.stdout)["checks"] if report.stdout else []
    if report.returncode != 0 or [check["repeats"] for check in checks] != [2]:
        problems.append("history does not see one check of two repeats (status %d): %s%s"
                        % (report.returncode, checks, report.stderr))
    if not problems:
        print("job %d: two runs, two results files, each with its own context record"
              % outcome.job_id)


def check_separate_jobs(cluster, outcome, launch_directory, problems):
    """Every task's own one-process report, told apart by srun's labels,
    each with a results file of its own named after its host."""
    placement = placement_of(cluster, outcome.job)
    by_task = collections.defaultdict(list)
    for line in outcome.console:
        labelled = re.fullmatch(r"\s*(\d+): ?(.*)", line)
        if labelled is None:
            problems.append("a console line without a task label: %r" % line)
            return
        by_task[int(labelled.group(1))].append(labelled.group(2))
    if sorted(by_task) != list(range(len(placement))):
        problems.append("reports came from tasks %s, not from all %d"
                        % (sorted(by_task), len(placement)))
        return
    named = []
    for task, host in enumerate(placement):
        console = by_task[task]
        if "Thread(s): 1" not in console:
            problems.append("task %d's report does not say \"Thread(s): 1\"" % task)
            continue
        path_line = next((line for line in console if line.startswith("Results have been saved")),
                         "")
        name = path_line.rsplit("/", 1)[-1]
        if not os.path.isfile(os.path.join(launch_directory, name)):
            problems.append("task %d names no results file in the working directory: %r"
                            % (task, path_line))
            continue
        # Two processes of a host may end in the same second: the second
        # one's file gets a number.
        expected = expected_report([host], launch_directory, numbered=True)
        task_problems, captures, _ = check_report(
            console, read_lines(os.path.join(launch_directory, name)), expected)
        problems += ["task %d: %s" % (task, p) for p in task_problems]
        named.append(captures.get("results_file"))
    files = harness.results_files(launch_directory)
    if not problems and sorted(named) != files:
        problems.append("the reports name %s, the folder holds %s" % (sorted(named), files))
    if not problems:
        print("job %d: %d separate one-process reports (\"Thread(s): 1\"), %d results files, "
              "and Slurm recorded ExitCode=0:0" % (outcome.job_id, len(placement), len(files)))


# --- a job stopped at its time limit ------------------------------------------
REPORT_TOOL = os.path.join(HERE, "..", "..", "tools", "report", "vellastron-report")
HELD_RANK = len(NODES) * TASKS_PER_NODE - 1


def held_benchmark(args, workdir):
    """The benchmark with the test-only MPI library preloaded, which holds
    the last worker at its first clock reading far beyond the job's limit."""
    if not args.shim:
        raise Failure("the time-limit case needs --shim")
    path = os.path.join(workdir, "held", "vellastron-memory")
    os.makedirs(os.path.dirname(path))
    with open(path, "w") as out:
        out.write("#!/bin/sh\nLD_PRELOAD='%s' VELLASTRON_TEST_WTIME_DELAY_%d=3600 \\\n"
                  "  exec '%s' \"$@\"\n"
                  % (os.path.abspath(args.shim), HELD_RANK, os.path.abspath(args.binary)))
    os.chmod(path, 0o755)
    return path


def check_time_limit(outcome, launch_directory, problems):
    """Slurm ended the job at its limit; the root's results file stops at a
    line boundary and the report tool says it is cut short."""
    if outcome.job.get("JobState") != "TIMEOUT":
        problems.append("Slurm recorded job %d as %s, not TIMEOUT"
                        % (outcome.job_id, outcome.job.get("JobState")))
    # What docs/cluster.md tells a user to look for in the job's .err.
    if "DUE TO TIME LIMIT" not in outcome.stderr:
        problems.append("the job's standard error does not say it was ended at its time limit")
    check_no_facts_left(launch_directory, problems)
    names = harness.results_files(launch_directory)
    if len(names) != 1:
        problems.append("expected one results file, found %s" % names)
        return
    path = os.path.join(launch_directory, names[0])
    with open(path, "rb") as results:
        text = results.read()
    if not text.endswith(b"\n") or b"Multi-Thread Enabled:" not in text:
        problems.append("the results file does not stop at the end of a line within the "
                        "cluster phases: ends with %r" % text[-80:])
    shown = subprocess.run([sys.executable, REPORT_TOOL, "show", path],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True,
                           timeout=120)
    said = re.fullmatch(r"vellastron-report: .*:(\d+): truncated: (.*)\n", shown.stderr)
    if shown.returncode != 2 or said is None:
        problems.append("vellastron-report show did not call the file truncated "
                        "(status %d): %s" % (shown.returncode, shown.stderr))
    elif not problems:
        print("job %d: stopped at its time limit (TIMEOUT); the results file stops at line "
              "%s: %s" % (outcome.job_id, said.group(1), said.group(2)))


def run_case(name, args, workdir):
    """One route of CASES, run and judged."""
    case = CASES[name]
    launch_directory = os.path.join(workdir, "launch")
    os.makedirs(launch_directory)
    binary = args.binary
    prefix = install_tree(args, workdir) if case.route == INSTALLED else None
    started = time.monotonic()
    with slurmcluster.SlurmCluster(NODES[:case.nodes], os.path.join(workdir, "slurm")) as cluster:
        ready = time.monotonic()
        if case.route == "srun":
            outcome = run_srun(cluster, case, args.binary, launch_directory,
                               label=case.expect == SEPARATE_JOBS)
        elif case.expect == TIME_LIMIT:
            outcome = run_sbatch(cluster, case, held_benchmark(args, workdir), args.launcher,
                                 launch_directory, options=["--time=1"])
        elif case.expect == REPEATED:
            outcome = run_sbatch(cluster, case, args.binary, args.launcher, launch_directory,
                                 arguments=["--repeat", "2"])
        elif case.route == INSTALLED:
            binary = os.path.join(prefix, "bin", "vellastron-memory")
            outcome = run_sbatch(cluster, case, None, args.launcher, launch_directory,
                                 prefix=prefix)
        else:
            outcome = run_sbatch(cluster, case, args.binary, args.launcher, launch_directory)
        problems = []
        if case.expect == TIME_LIMIT:
            check_time_limit(outcome, launch_directory, problems)
        else:
            check_accounting(outcome, problems)
        if case.expect == ONE_JOB:
            check_messages(outcome, problems)
            check_one_job(cluster, outcome, launch_directory, problems)
            if case.route in ("sbatch", INSTALLED):
                check_context(cluster, outcome, launch_directory, problems)
        elif case.expect == SEPARATE_JOBS:
            check_separate_jobs(cluster, outcome, launch_directory, problems)
        elif case.expect == REPEATED:
            check_repeats(outcome, launch_directory, problems)
        left = benchmark_left(cluster, binary)
        if left:
            problems.append("benchmark processes still running after the job: %s"
                            % ", ".join(left))
        if problems:
            raise Failure("\n".join(problems) + "\n" + outcome.diagnostics(cluster))
    messages = outcome.stderr.splitlines()
    print("%s: cluster up in %.1f s, job and checks %.1f s, %.1f s in all; %s"
          % (name, ready - started, time.monotonic() - ready, time.monotonic() - started,
             "the launcher's messages:\n" + "\n".join(messages) if messages
             else "no message from the launcher"))


# --- drain: the report tool's Slurm drains ----------------------------------------
def run_drain(name, args, workdir):
    """A case of drain_cases.py on a cluster of its nodes, with the fleet's
    weekly checks made first."""
    fleet, case = drain_cases.CASES[name]
    weeks = drain_cases.make_fleet(fleet, args.binary, args.launcher, args.shim, workdir)
    with slurmcluster.SlurmCluster(fleet.nodes, os.path.join(workdir, "slurm")) as cluster:
        problems = case(cluster, weeks, workdir)
        if problems:
            raise Failure("\n".join(problems) + "\n" + cluster.logs())


# --- the weekly loop: check, drain, recheck ------------------------------------------
def run_loop(name, args, workdir):
    """A case of loop_cases.py on a cluster of its nodes, with the installed
    tree that the README's weekly script uses."""
    prefix = install_tree(args, workdir)
    with slurmcluster.SlurmCluster(loop_cases.NODES, os.path.join(workdir, "slurm")) as cluster:
        problems = loop_cases.CASES[name](cluster, args, workdir, prefix)
        if problems:
            raise Failure("\n".join(problems) + "\n" + cluster.logs())


# --- the Slurm page of the documentation ---------------------------------------------
SLURM_PAGE = os.path.join(HERE, "..", "..", "docs", "slurm.md")


def case_readme(_args, _workdir):
    """docs/slurm.md gives the routes that are run here, as they are run: the
    batch scripts by name and by their launcher line, and each srun line."""
    with open(SLURM_PAGE) as text:
        page = text.read()
    problems = []
    fences = re.findall(r"^```[a-z]*\n(.*?)^```$", page, re.S | re.M)
    for name, case in CASES.items():
        if case.route == INSTALLED:
            if "share/vellastron/slurm/" not in page:
                problems.append("%s: docs/slurm.md does not say where the batch scripts are "
                                "installed" % name)
        elif case.route == "sbatch":
            path = os.path.join(SCRIPTS, case.launch)
            with open(path) as script:
                lines = script.read().splitlines()
            launch_line = next(line.strip() for line in reversed(lines)
                               if line.rstrip().endswith('"$benchmark" </dev/null'))
            if "scripts/slurm/" + case.launch not in page:
                problems.append("%s: docs/slurm.md does not name scripts/slurm/%s"
                                % (name, case.launch))
            if not any(launch_line in [line.strip() for line in fence.splitlines()]
                       for fence in fences):
                problems.append("%s: no example of docs/slurm.md holds the line %r"
                                % (name, launch_line))
        else:
            line = " ".join(srun_command(case, "build/%s/vellastron-memory" % case.flavour))
            if line + " </dev/null" not in page:
                problems.append("%s: docs/slurm.md does not give %r"
                                % (name, line + " </dev/null"))
    if problems:
        raise Failure("\n".join(problems))
    print("docs/slurm.md gives all %d routes as they are run" % len(CASES))


# --- the harness's own teardown -------------------------------------------------------
def hold_cluster(workdir, fail):
    """The held cluster of case_cleanup, with a job running on every node."""
    base = os.path.join(workdir, "slurm")
    with slurmcluster.SlurmCluster(NODES, base) as cluster:
        env = cluster.environment()
        srun = subprocess.Popen(cluster.client_command(
            ["srun", "--nodes=%d" % len(NODES), "sleep", "600"], workdir),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            env=env)
        deadline = time.monotonic() + 60
        while not all(cluster.hosts.processes_on(n) and _sleeping(cluster, n) for n in NODES):
            if time.monotonic() > deadline or srun.poll() is not None:
                raise RuntimeError("the held job did not start\n" + cluster.logs())
            time.sleep(0.1)
        holders = [cluster.hosts.bridge.pid] + [h.pid for h in cluster.hosts.hosts.values()]
        harness.hold({"pids": [p.pid for p in cluster.daemons.values()] + holders,
                      "namespaces": sorted(cluster.hosts.owned_namespaces()),
                      "base": base, "jobs": sorted(cluster.jobs())}, fail)


def _sleeping(cluster, node):
    for pid in cluster.hosts.processes_on(node):
        try:
            with open("/proc/%d/comm" % pid) as comm:
                if comm.read().strip() == "sleep":
                    return True
        except OSError:
            pass
    return False


def case_cleanup(_args, workdir):
    """A running cluster goes away whole when the harness fails or is told
    to stop: daemons, job, namespaces and base folder."""
    def check_state(state):
        problems = []
        if len(state["jobs"]) != 1:
            problems.append("the held cluster had jobs %s, not one" % state["jobs"])
        if os.path.exists(state["base"]):
            problems.append("the base folder %s is still there" % state["base"])
        return problems
    harness.check_teardown(__file__, workdir, [("an error", None), ("SIGTERM", signal.SIGTERM),
                                               ("SIGINT", signal.SIGINT)], check_state)


def entries():
    """The runner's table: a case per route of CASES, the teardown and docs/slurm.md."""
    table = {name: harness.Entry(functools.partial(run_case, name),
                                 ("binary", "launcher", "shim") if case.expect == TIME_LIMIT
                                 else ("binary", "launcher") if case.route == "sbatch"
                                 else ("launcher", "build", "cmake") if case.route == INSTALLED
                                 else ("binary",))
             for name, case in CASES.items()}
    for name in drain_cases.CASES:
        table[name] = harness.Entry(functools.partial(run_drain, name),
                                    ("binary", "launcher", "shim"))
    for name in loop_cases.CASES:
        table[name] = harness.Entry(functools.partial(run_loop, name),
                                    ("binary", "launcher", "shim", "build", "cmake"))
    table["cleanup"] = harness.Entry(case_cleanup)
    table["readme"] = harness.Entry(case_readme, machine=False)
    return table


def main():
    if sys.argv[1:2] == ["--list"]:
        # The cases of one implementation, for the build tree that tests it.
        flavour = sys.argv[2] if len(sys.argv) > 2 else None
        # The drain and loop cases make their fleets with Open MPI's launcher.
        names = [name for name, case in CASES.items() if case.flavour == flavour]
        if flavour == "openmpi":
            names += list(drain_cases.CASES) + list(loop_cases.CASES)
        print(";".join(names))
        return 0
    return harness.main(entries(), hold_cluster, "slurm", "Slurm tests",
                        slurmcluster.check_prerequisites,
                        {"binary": None, "launcher": None, "shim": None, "build": None,
                         "cmake": None})


if __name__ == "__main__":
    sys.exit(main())
