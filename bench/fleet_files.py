"""Results files and context records of a simulated fleet, written directly
in the benchmark's format: what the report tool reads at a large site,
without running thousands of jobs.

A job is written as vellastron-memory writes its results file when its
workers' seconds are scripted (the test-only MPI profiling library's
VELLASTRON_TEST_SIMULATED_SECONDS_<rank>, and the root's clock through
VELLASTRON_TEST_WTIME_0): each rate is 16777216 / seconds, each figure as
"%g" prints it, the phase's sums as the root adds them up. "report_scale.py
check" compares a small job written here with the same job run by the
product, byte for byte."""

import json
import os

ITERATIONS = 16777216.0
BANNER = ("Koravel :: Vellastron Benchmark MultiProcessor Memory for Windows Clusters on "
          "Zoz Az system 2023.03.06.")
RESULTS_PREFIX = "results_memory_windows_clusters_mac_mx @ "
# (title, rate unit, megabytes factor, the worker's "spent" words, "Overall" wording)
PHASES = (
    ("Power of Memory Allocation.", "Allocations", 0.0, "This thread spent", "Overall, it was"),
    ("Low speeds:", "Executions", 16.0, "The spent", "Overall, It was"),
    ("High speeds:", "Executions", 8.0, "The system spent", "Overall, It was"),
)


def _g(value):
    return "%g" % value


def _megabytes(rate, factor):
    return rate * factor / 1024.0 / 1024.0


def results_text(root_seconds, workers):
    """The results file of a job: root_seconds, the root's seconds per
    kernel; workers, (host, seconds per phase) of ranks 1, 2, ..."""
    lines = [BANNER, "", "Thread(s): %d" % (len(workers) + 1), "", "Force to be single thread.",
             ""]
    baseline = []
    for (title, unit, factor, _, _), seconds in zip(PHASES, root_seconds):
        rate = ITERATIONS / seconds
        baseline.append(rate)
        lines += [title, "The system spent: %s Secs. " % _g(seconds),
                  "It was: %s Millions %s/sec." % (_g(rate / 1000000.0), unit)]
        if factor:
            lines.append("Conventionally, it was: %s MB/sec." % _g(_megabytes(rate, factor)))
        lines.append("")
    lines.append("")
    for position, (title, unit, factor, spent, overall) in enumerate(PHASES):
        lines += ["Multi-Thread Enabled:", "", title]
        total = 0.0
        for rank, (host, seconds) in enumerate(workers, start=1):
            spent_seconds = seconds[position]
            rate = ITERATIONS / spent_seconds
            total += rate
            label = "Thread:%d @%s " % (rank, host)
            lines += [label + "%s: %s Secs. " % (spent, _g(spent_seconds)),
                      label + "It was: %s Millions %s/sec." % (_g(rate / 1000000.0), unit)]
            if factor:
                lines.append("Conventionally, it was: %s MB/sec." % _g(_megabytes(rate, factor)))
        lines += ["", "%s: %s Millions %s/sec." % (overall, _g(total / 1000000.0), unit)]
        if factor:
            # Only a phase with megabytes has a blank line before its improvement.
            lines += ["Conventionally, it was: %s MB/sec." % _g(_megabytes(total, factor)), ""]
        average = total / float(len(workers))
        lines += ["Multi-Thread Improvements: %s times." % _g(total / baseline[position]),
                  "", "Among all nodes, the average per thread  was: %s Millions Allocations/sec."
                  % _g(average / 1000000.0)]
        if factor:
            lines.append("Conventionally, it was: %s MB/sec." % _g(_megabytes(average, factor)))
        lines += ["", ""]
    return "\n".join(lines[:-2]) + "\n"


def results_name(root, started):
    return "%s%s @ local date %s.txt" % (RESULTS_PREFIX, root,
                                         started.strftime("%Y.%m.%d time %H.%M.%S"))


def context_record(name, started, root, hosts, ranks_per_host, facts, job_id):
    """The context record that scripts/context.py writes after the job: facts
    maps a host to its facts."""
    entries = [{"host": host, "ranks": list(range(1 + index * ranks_per_host,
                                                  1 + (index + 1) * ranks_per_host)),
                "facts": facts[host]} for index, host in enumerate(hosts)]
    entries[0]["ranks"].insert(0, 0)
    return {
        "format": 1,
        "time": started.isoformat(timespec="seconds") + "+00:00",
        "results_file": name,
        "launcher_command": ["srun", "--mpi=pmix", "vellastron-memory"],
        "mpi": {"implementation": "Open MPI", "version": "4.1.4"},
        "vellastron_version": "1.0.0",
        "root": facts[root],
        "hosts": entries,
        "slurm": {"job_id": str(job_id),
                  "node_list": "%s,...(%d nodes)" % (hosts[0], len(hosts))},
        "unavailable": {},
    }


def write_job(folder, started, root_seconds, hosts, ranks_per_host, seconds, facts, job_id):
    """Writes one job's results file and context record into folder; the
    root runs on the first host. seconds(host, rank) gives a worker's
    seconds per phase. Returns the results file's path."""
    os.makedirs(folder, exist_ok=True)
    workers = [(host, seconds(host, index * ranks_per_host + slot + 1))
               for index, host in enumerate(hosts) for slot in range(ranks_per_host)]
    name = results_name(hosts[0], started)
    path = os.path.join(folder, name)
    with open(path, "w", encoding="utf-8", newline="\n") as stream:
        stream.write(results_text(root_seconds, workers))
    record = context_record(name, started, hosts[0], hosts, ranks_per_host, facts, job_id)
    with open(path + ".context.json", "w", encoding="utf-8") as stream:
        json.dump(record, stream, indent=2, ensure_ascii=False)
        stream.write("\n")
    return path
