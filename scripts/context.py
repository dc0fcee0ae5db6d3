#!/usr/bin/env python3
"""The context of a run of vellastron-memory: what it ran on.

    context.py facts [--output-dir DIR]
        This host's facts as JSON: on standard output, or into DIR/HOST.json
        (one srun step per node of a Slurm job collects them all).
    context.py record --console-log LOG [--facts-dir DIR] -- LAUNCHER [ARGS...]
        After the job: finds the results file that the closing line of LOG
        names and writes RESULTS.context.json beside it.

A fact that cannot be read is null, and "unavailable" says why; reading a
fact never fails. The record's fields are described in the report tool's
README. Only the standard library is used.
"""

import argparse
import datetime
import json
import os
import re
import socket
import subprocess
import sys

FORMAT = 1
PROJECT_ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SAVED_LINE = "Results have been saved in a file and you can find it at: "
UNSAVED_LINE = "Results could not be saved in a file at: "
THP_DIRECTORY = "/sys/kernel/mm/transparent_hugepage"
# The report tool of the same checkout reads the results file and the version.
sys.path.insert(0, os.path.join(PROJECT_ROOT, "tools", "report"))


class Facts:
    """Values by name, with the reason for each one that could not be read."""

    def __init__(self):
        self.values = {}
        self.unavailable = {}

    def read(self, name, reader):
        try:
            self.values[name] = reader()
        except Exception as failure:  # a fact that cannot be read never stops the run
            self.values[name] = None
            self.unavailable[name] = _reason(failure)

    def as_record(self):
        record = dict(self.values)
        record["unavailable"] = self.unavailable
        return record


def _reason(failure):
    if isinstance(failure, OSError) and failure.strerror:
        where = " (%s)" % failure.filename if failure.filename else ""
        return "%s%s" % (failure.strerror, where)
    return str(failure) or type(failure).__name__


def _first_field(path, key):
    with open(path, encoding="utf-8", errors="replace") as stream:
        for line in stream:
            name, _, value = line.partition(":")
            if name.strip() == key:
                return value.strip()
    raise LookupError("no %r in %s" % (key, path))


def _memory_bytes():
    value = _first_field("/proc/meminfo", "MemTotal")
    number, unit = value.split()
    if unit != "kB":
        raise ValueError("unknown unit %r in /proc/meminfo" % unit)
    return int(number) * 1024


def _c_library():
    try:
        text = os.confstr("CS_GNU_LIBC_VERSION")
    except (ValueError, OSError):
        text = None
    if text:
        return text
    import platform
    name, version = platform.libc_ver()
    if not name:
        raise LookupError("the C library does not say its version")
    return "%s %s" % (name, version)


def thp_mode(text):
    """The selected word of a transparent huge page setting ("always [madvise]
    never" gives "madvise"); the text itself when nothing is marked."""
    match = re.search(r"\[([^\]]*)\]", text)
    return match.group(1) if match else text.strip()


def _thp(setting):
    with open(os.path.join(THP_DIRECTORY, setting), encoding="ascii", errors="replace") as stream:
        return thp_mode(stream.read())


def host_facts():
    facts = Facts()
    facts.read("host", socket.gethostname)
    facts.read("kernel_release", lambda: os.uname().release)
    facts.read("c_library", _c_library)
    facts.read("cpu_model", lambda: _first_field("/proc/cpuinfo", "model name"))
    facts.read("logical_cpus", lambda: os.cpu_count())
    facts.read("memory_bytes", _memory_bytes)
    facts.read("transparent_huge_pages_enabled", lambda: _thp("enabled"))
    facts.read("transparent_huge_pages_defrag", lambda: _thp("defrag"))
    return facts.as_record()


def launcher_version(launcher):
    """The MPI implementation and its version, as the launcher states them."""
    completed = subprocess.run([launcher, "--version"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=30)
    text = completed.stdout.decode("utf-8", "replace")
    match = re.search(r"\((?:Open MPI|OpenRTE)\)\s+(\S+)", text)
    if match:
        return "Open MPI", match.group(1)
    if "HYDRA" in text:
        match = re.search(r"Version:\s+(\S+)", text)
        return "MPICH", match.group(1) if match else None
    raise LookupError("%s --version names no known MPI implementation" % launcher)


def project_version():
    from vellastron_report.version import version
    found = version()
    if found == "unknown":
        raise LookupError("no VERSION in the project() line of %s"
                          % os.path.join(PROJECT_ROOT, "CMakeLists.txt"))
    return found


def results_path(console_log, last=False):
    """The results file that the closing line of a console log names; with
    last, the last such line of a log of several runs."""
    found = None
    with open(console_log, encoding="utf-8", errors="surrogateescape") as stream:
        for line in stream:
            line = line.rstrip("\r\n")
            if line.startswith(SAVED_LINE):
                found = line[len(SAVED_LINE):]
            elif line.startswith(UNSAVED_LINE):
                found = LookupError("the run saved no results file")
            else:
                continue
            if not last:
                break
    if isinstance(found, LookupError):
        raise found
    if found is None:
        raise LookupError("%s has no closing line naming a results file" % console_log)
    return found


def job_hosts(results):
    """The hosts of the job with their ranks, as the results file names them."""
    from vellastron_report.parse import InputError, read_run
    try:
        run = read_run(results)
    except InputError as failure:
        raise LookupError(str(failure))
    ranks = {}
    if run.host is not None:
        ranks[run.host] = [0]
    for worker in run.phases[0].workers if run.phases else []:
        ranks.setdefault(worker.host, []).append(worker.rank)
    return ranks


def _read_facts_directory(directory):
    collected = {}
    for name in sorted(os.listdir(directory)):
        if name.endswith(".json"):
            with open(os.path.join(directory, name), encoding="utf-8") as stream:
                facts = json.load(stream)
            collected[facts.get("host") or name[:-len(".json")]] = facts
    return collected


def build_record(console_log, launcher_command, facts_directory, last=False):
    results = results_path(console_log, last)
    top = Facts()
    top.values["format"] = FORMAT
    top.read("time", lambda: datetime.datetime.now().astimezone().isoformat(timespec="seconds"))
    top.values["results_file"] = os.path.basename(results)
    top.values["launcher_command"] = launcher_command
    top.read("mpi", lambda: dict(zip(("implementation", "version"),
                                     launcher_version(launcher_command[0]))))
    top.read("vellastron_version", project_version)

    # This script runs where rank 0 ran: beside run.sh's mpirun, or in a batch
    # job's script on the allocation's first node, where the launcher puts it.
    local = host_facts()
    per_host = {}
    if facts_directory is not None:
        top.read("node_facts", lambda: _read_facts_directory(facts_directory))
        per_host = top.values.pop("node_facts") or {}
    top.read("job_hosts", lambda: job_hosts(results))
    ranks = top.values.pop("job_hosts")
    root_name = next(iter(ranks), None) if ranks else None
    top.values["root"] = per_host.get(root_name, local)
    if ranks is None:
        top.unavailable["hosts"] = top.unavailable.pop("job_hosts")
        top.values["hosts"] = None
    else:
        per_host.setdefault(root_name, top.values["root"])
        names = list(ranks) + [name for name in per_host if name not in ranks]
        top.values["hosts"] = [{"host": name, "ranks": ranks.get(name, []),
                                "facts": per_host.get(name)} for name in names]

    job = os.environ.get("SLURM_JOB_ID")
    top.values["slurm"] = None if job is None else {
        "job_id": job,
        "node_list": os.environ.get("SLURM_JOB_NODELIST"),
    }
    return results, top.as_record()


def write_atomically(path, record):
    temporary = "%s.%d.tmp" % (path, os.getpid())
    with open(temporary, "w", encoding="utf-8") as stream:
        json.dump(record, stream, indent=2, ensure_ascii=False)
        stream.write("\n")
    os.replace(temporary, path)


def main(argv=None):
    parser = argparse.ArgumentParser(prog="context.py", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)
    facts = commands.add_parser("facts", help="this host's facts as JSON")
    facts.add_argument("--output-dir", metavar="DIR")
    record = commands.add_parser("record", help="write RESULTS.context.json after a run")
    record.add_argument("--console-log", required=True, metavar="LOG")
    record.add_argument("--facts-dir", metavar="DIR")
    record.add_argument("--last", action="store_true",
                        help="the log holds several runs: record the last one")
    record.add_argument("launcher_command", nargs=argparse.REMAINDER, metavar="LAUNCHER ...")
    arguments = parser.parse_args(argv)

    if arguments.command == "facts":
        found = host_facts()
        if arguments.output_dir is None:
            json.dump(found, sys.stdout, indent=2, ensure_ascii=False)
            sys.stdout.write("\n")
        else:
            os.makedirs(arguments.output_dir, exist_ok=True)
            name = found["host"] or "host-%d" % os.getpid()
            write_atomically(os.path.join(arguments.output_dir, name + ".json"), found)
        return 0

    command = arguments.launcher_command
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        parser.error("record needs the launcher's command line after --")
    try:
        results, built = build_record(arguments.console_log, command, arguments.facts_dir,
                                      arguments.last)
        write_atomically(results + ".context.json", built)
    except (LookupError, OSError, ValueError) as failure:
        sys.stderr.write("context.py: no context record: %s\n" % _reason(failure))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
