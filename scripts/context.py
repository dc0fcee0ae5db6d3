#!/usr/bin/env python3
"""The context of a run of vellastron-memory: what it ran on.

    context.py facts [--output-dir DIR]
        This host's facts as JSON: on standard output, or into DIR/HOST.json
        (one srun step per node of a Slurm job collects them all).
    context.py record --console-log LOG [--facts-dir DIR] -- LAUNCHER [ARGS...]
        After the job: finds the results file that the closing line of LOG
        names and writes RESULTS.context.json beside it.

A fact that cannot be read is null, and "unavailable" says why; reading a
fact never fails. The record's fields are described in the CONTEXT RECORD
section of the report tool's man page, vellastron-report(1). A record never
exceeds the size that the report tool reads (vellastron_report.files): the
largest facts that no verdict uses are left out, the largest of the others
only when leaving out all of those would not be enough, and "unavailable"
and standard error say which. Besides the standard library, it uses the
report tool (tools/report in a checkout; the installed tool beside it): its
parser checks the results file, and it gives the record's name, format,
limit and the version.
"""

import argparse
import datetime
import io
import json
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.realpath(__file__))
SAVED_LINE = "Results have been saved in a file and you can find it at: "
UNSAVED_LINE = "Results could not be saved in a file at: "
CLOSING_PROMPT = "Press Enter to Exit."
THP_DIRECTORY = "/sys/kernel/mm/transparent_hugepage"
# The report tool reads the results file and the version: in a checkout it
# is tools/report; the installed copy of this script has the tool's place,
# relative to itself, written in here by the build.
_installed_report_dir = "@VELLASTRON_CONTEXT_REPORT_DIR@"
for _candidate in (os.path.join(HERE, "..", "tools", "report"),
                   os.path.join(HERE, _installed_report_dir)):
    if os.path.isfile(os.path.join(_candidate, "vellastron_report", "parse.py")):
        sys.path.insert(0, os.path.normpath(_candidate))
        break

from vellastron_report.files import (CONTEXT_FORMAT as FORMAT,  # noqa: E402
                                     CONTEXT_LIMIT, CONTEXT_LIMIT_TEXT,
                                     CONTEXT_SUFFIX as RECORD_SUFFIX, RESULTS_PREFIX)

# The facts of a host that verdicts use (its hardware class and what can
# explain a change of speed): left out of a record that is too large only
# when leaving out every other fact would not be enough.
VERDICT_FACTS = ("cpu_model", "memory_bytes", "kernel_release", "c_library",
                 "transparent_huge_pages_enabled")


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


# What /proc/cpuinfo gives on Arm instead of a model name: the implementer
# and part numbers of the Main ID register, named as their makers publish
# them. A part not named here is given by its numbers, so that two kinds of
# CPU never share a name.
ARM_IMPLEMENTERS = {
    0x41: "ARM", 0x42: "Broadcom", 0x43: "Cavium", 0x46: "Fujitsu", 0x48: "HiSilicon",
    0x4E: "NVIDIA", 0x50: "APM", 0x51: "Qualcomm", 0x61: "Apple", 0xC0: "Ampere",
}
ARM_PARTS = {
    (0x41, 0xD03): "Cortex-A53", (0x41, 0xD04): "Cortex-A35", (0x41, 0xD05): "Cortex-A55",
    (0x41, 0xD07): "Cortex-A57", (0x41, 0xD08): "Cortex-A72", (0x41, 0xD09): "Cortex-A73",
    (0x41, 0xD0A): "Cortex-A75", (0x41, 0xD0B): "Cortex-A76", (0x41, 0xD0C): "Neoverse-N1",
    (0x41, 0xD0D): "Cortex-A77", (0x41, 0xD40): "Neoverse-V1", (0x41, 0xD41): "Cortex-A78",
    (0x41, 0xD44): "Cortex-X1", (0x41, 0xD46): "Cortex-A510", (0x41, 0xD47): "Cortex-A710",
    (0x41, 0xD48): "Cortex-X2", (0x41, 0xD49): "Neoverse-N2", (0x41, 0xD4F): "Neoverse-V2",
    (0x41, 0xD84): "Neoverse-V3", (0x41, 0xD8E): "Neoverse-N3",
    (0x43, 0x0AF): "ThunderX2 99xx", (0x43, 0x0B8): "ThunderX3 T110",
    (0x46, 0x001): "A64FX", (0x48, 0xD01): "Kunpeng-920", (0x4E, 0x004): "Carmel",
    (0x50, 0x000): "X-Gene", (0xC0, 0xAC3): "Ampere-1", (0xC0, 0xAC4): "Ampere-1a",
}


def _number(text):
    return int(text, 0)


def cpu_model_of(text):
    """The CPU model that /proc/cpuinfo names: its "model name" where it has
    one (x86); on Arm the implementer and part of each kind of core, named
    (a big.LITTLE system has two kinds: "ARM Cortex-A76 + ARM Cortex-A55");
    on POWER its "cpu" line. None where it says nothing of the model."""
    fields = {}
    parts = []
    implementer = None
    for line in text.splitlines():
        name, colon, value = line.partition(":")
        name, value = name.strip(), value.strip()
        if not colon:
            continue
        fields.setdefault(name, value)
        if name == "CPU implementer":
            implementer = value
        elif name == "CPU part" and implementer is not None:
            kind = (implementer, value)
            if kind not in parts:
                parts.append(kind)
    if fields.get("model name"):
        return fields["model name"]
    if parts:
        names = []
        for implementer_text, part_text in parts:
            try:
                maker, part = _number(implementer_text), _number(part_text)
            except ValueError:
                names.append("Arm implementer %s part %s" % (implementer_text, part_text))
                continue
            who = ARM_IMPLEMENTERS.get(maker, "Arm implementer 0x%02x" % maker)
            names.append("%s %s" % (who, ARM_PARTS.get((maker, part), "part 0x%03x" % part)))
        return " + ".join(names)
    for key in ("cpu", "Processor"):
        if fields.get(key):
            return fields[key]
    return None


def _cpu_model():
    with open("/proc/cpuinfo", encoding="utf-8", errors="replace") as stream:
        found = cpu_model_of(stream.read())
    if found is None:
        raise LookupError("/proc/cpuinfo names no model")
    return found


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
    facts.read("cpu_model", _cpu_model)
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
        raise LookupError("the report tool beside this script does not know the project's "
                          "version")
    return found


def _shown(path):
    """A path on one line: control characters escaped."""
    return re.sub(r"[\x00-\x1f\x7f]", lambda m: "\\x%02x" % ord(m.group()), path)


def _console_bytes(console_log):
    with open(console_log, "rb") as stream:
        return stream.read()


def results_path(console_log, last=False):
    """The results file that the closing line of a console log names; with
    last, the last such line of a log of several runs. The path runs to the
    blank line before the prompt: the launch folder's name may itself hold
    line breaks."""
    text = _console_bytes(console_log).decode("utf-8", "surrogateescape")
    closings = list(re.finditer(r"^(%s|%s)" % (re.escape(SAVED_LINE), re.escape(UNSAVED_LINE)),
                                text, re.MULTILINE))
    if not closings:
        raise LookupError("%s has no closing line naming a results file" % _shown(console_log))
    closing = closings[-1] if last else closings[0]
    if closing.group(1) == UNSAVED_LINE:
        raise LookupError("the run saved no results file")
    rest = text[closing.end():]
    end = re.search(r"\r?\n\r?\n%s\r?$" % re.escape(CLOSING_PROMPT), rest, re.MULTILINE)
    return rest[:end.start()] if end else rest.split("\n", 1)[0].rstrip("\r")


def _console_run(console_log, last):
    """The run that the console log reports; with last, the last report of a
    log of several runs."""
    from vellastron_report.parse import BANNER_START, parse_stream, read_run
    if not last:
        return read_run(console_log)
    data = _console_bytes(console_log)
    start = data.rfind(b"\n" + BANNER_START.encode())
    return parse_stream(console_log, io.BytesIO(data[start + 1:] if start >= 0 else data))


def checked_results_file(console_log, path, last=False):
    """path, when it names an existing results file that the job of the
    console log wrote: the same report, figure for figure. LookupError
    otherwise, which says why."""
    from vellastron_report.parse import InputError, read_run
    name = os.path.basename(path)
    if not os.path.isabs(path) or not name.startswith(RESULTS_PREFIX) or \
            not name.endswith(".txt"):
        raise LookupError("the closing line names %s, which is no results file's path"
                          % _shown(path))
    try:
        if not stat.S_ISREG(os.lstat(path).st_mode):
            raise LookupError("%s is not a regular file" % _shown(path))
        written, shown = read_run(path), _console_run(console_log, last)
    except (OSError, InputError) as failure:
        raise LookupError("cannot tell whether %s is this job's results file: %s"
                          % (_shown(path), _shown(_reason(failure))))
    figures = ("processes", "baseline", "phases")
    if [getattr(written, f) for f in figures] != [getattr(shown, f) for f in figures]:
        raise LookupError("%s is not the results file of this job: its figures differ from "
                          "the console's" % _shown(path))
    return path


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
    results = checked_results_file(console_log, results_path(console_log, last), last)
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


def _size(value):
    return len(json.dumps(value, indent=2, ensure_ascii=False).encode("utf-8"))


def _optional_parts(record):
    """What may be left out of a record, as (name, size, remove), the facts no
    verdict uses first: each fact of the hosts (from every host at once),
    their ranks, and the job's launcher command and Slurm details."""
    entries = [entry for entry in record.get("hosts") or [] if isinstance(entry, dict)]
    root = record.get("root") if isinstance(record.get("root"), dict) else {}
    # The root's facts are also its host's: each set of facts once.
    facts = list({id(found): found for found in [root] + [
        entry["facts"] for entry in entries if isinstance(entry.get("facts"), dict)]}.values())
    tiers = ([], [])
    keys = sorted({key for found in facts for key in found if key != "host"})
    for key in keys:
        holders = [found for found in facts if key in found]

        def remove(holders=holders, key=key):
            for found in holders:
                del found[key]
        size = sum(_size({key: found[key]}) for found in holders)
        tiers[key in VERDICT_FACTS].append(("each host's %s" % key, size, remove))
    if any("ranks" in entry for entry in entries):
        def drop_ranks():
            for entry in entries:
                entry.pop("ranks", None)
        tiers[0].append(("each host's ranks", sum(_size(entry.get("ranks")) for entry in entries),
                         drop_ranks))
    for key in ("launcher_command", "slurm"):
        if record.get(key) is not None:
            tiers[0].append((key, _size(record[key]),
                             lambda key=key: record.__setitem__(key, None)))
    return tiers


def fitted(record):
    """The record within CONTEXT_LIMIT bytes as written (the final line end
    included), and the names of what was left out for it: the largest facts
    that no verdict uses, unless leaving out all of them would not be
    enough; then the largest that verdicts use. A record whose hosts cannot
    be told within the limit even then has none."""
    left_out = []
    while _size(record) + 1 > CONTEXT_LIMIT:
        spare, used = _optional_parts(record)
        if not spare and not used:
            record["hosts"] = None
            left_out.append((2, 0, "the hosts"))
            break
        enough = _size(record) + 1 - sum(size for _, size, _ in spare) <= CONTEXT_LIMIT
        tier = 0 if spare and (enough or not used) else 1
        name, size, remove = max((spare, used)[tier], key=lambda part: part[1])
        remove()
        left_out.append((tier, -size, name))
    return record, [name for _, _, name in sorted(left_out)]


def within_limit(record):
    """fitted, with what was left out said in the record's "unavailable"."""
    record, left_out = fitted(record)
    if left_out:
        unavailable = record.setdefault("unavailable", {})
        if not isinstance(unavailable, dict):
            unavailable = record["unavailable"] = {}
        for name in left_out:
            unavailable[name] = "left out: the record would be larger than %s" % (
                CONTEXT_LIMIT_TEXT)
        # What "unavailable" says takes room too.
        record, more = fitted(record)
        left_out += more
    return record, left_out


def write_atomically(path, record):
    """Writes the record into a file of a fresh name, created exclusively in
    path's folder, and renames it to path: no existing file or link is ever
    opened for writing, and a reader sees the old record or the whole new one."""
    folder, name = os.path.split(path)
    descriptor, temporary = tempfile.mkstemp(prefix=".%s." % name, suffix=".tmp",
                                             dir=folder or ".")
    try:
        mask = os.umask(0)
        os.umask(mask)
        os.fchmod(descriptor, 0o666 & ~mask)
        with os.fdopen(descriptor, "w", encoding="utf-8") as stream:
            json.dump(record, stream, indent=2, ensure_ascii=False)
            stream.write("\n")
        os.replace(temporary, path)
    except BaseException:
        os.unlink(temporary)
        raise


def own_folder(path):
    """Makes the folder if needed; refuses one that is a link or another
    user's, where a co-user could have planted it."""
    try:
        os.mkdir(path, 0o755)
    except FileExistsError:
        pass
    found = os.lstat(path)
    if not stat.S_ISDIR(found.st_mode):
        raise OSError("%s is not a folder" % _shown(path))
    if found.st_uid != os.geteuid():
        raise OSError("the folder %s is another user's" % _shown(path))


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
            # The file's name only tells the nodes apart: the host inside counts.
            name = (found["host"] or "host-%d" % os.getpid()).replace(os.sep, "_")
            try:
                own_folder(arguments.output_dir)
                write_atomically(os.path.join(arguments.output_dir, name + ".json"), found)
            except OSError as failure:
                sys.stderr.write("context.py: no facts written: %s\n" % _reason(failure))
                return 1
        return 0

    command = arguments.launcher_command
    if command and command[0] == "--":
        command = command[1:]
    if not command:
        parser.error("record needs the launcher's command line after --")
    try:
        results, built = build_record(arguments.console_log, command, arguments.facts_dir,
                                      arguments.last)
        built, left_out = within_limit(built)
        if left_out:
            sys.stderr.write("context.py: the record would be larger than %s: left out %s\n"
                             % (CONTEXT_LIMIT_TEXT, ", ".join(left_out)))
        # Beside the results file, in its own folder and nowhere else.
        folder, name = os.path.split(results)
        write_atomically(os.path.join(folder, name + RECORD_SUFFIX), built)
    except (LookupError, OSError, ValueError) as failure:
        sys.stderr.write("context.py: no context record: %s\n" % _reason(failure))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
