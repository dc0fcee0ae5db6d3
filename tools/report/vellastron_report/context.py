"""The context record beside a results file (RESULTS.context.json): what the
run ran on. Written after the job by scripts/run.sh and the batch scripts;
its fields are described in the man page (CONTEXT RECORD). Read and analysed here; output.py
writes it for people. A run without one is read as before; a damaged one is
reported and the run is still used."""

import json
import math

from .parse import NotRegularFile, open_regular
from .paths import shown_path

SUFFIX = ".context.json"
FORMAT = 1

# The facts whose change can explain a host's change of speed, in the order
# they are reported: (key, name for people). The MPI version is the job's;
# the others are each host's own.
CHANGE_FACTS = (
    ("transparent_huge_pages_enabled", "transparent huge pages"),
    ("kernel_release", "kernel"),
    ("c_library", "C library"),
    ("mpi_version", "MPI version"),
    ("cpu_model", "CPU model"),
)


class ContextError(Exception):
    """A context record that is there but cannot be used."""


def record_path(run_path):
    return run_path + SUFFIX


# The record is a few levels deep; one nested far deeper is no record, and
# Python's JSON reader and writer recurse once per level.
MAX_DEPTH = 32


def _not_a_number(constant):
    raise ValueError("%s is not a JSON number" % constant)


def _finite(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError("%s is beyond the range of a number" % text)
    return value


def _problem(record):
    """What makes a parsed record unusable, or None. Only the shapes that the
    commands rely on are checked; a field may be null, and a field that this
    layout does not have is left alone."""
    pending = [(record, 1)]
    while pending:
        value, depth = pending.pop()
        if depth > MAX_DEPTH:
            return "nested more than %d levels deep" % MAX_DEPTH
        if isinstance(value, str):
            try:
                value.encode("utf-8")
            except UnicodeEncodeError:
                return "a text that is not Unicode (a lone surrogate)"
        items = value.items() if isinstance(value, dict) else (
            enumerate(value) if isinstance(value, list) else ())
        for key, item in items:
            if isinstance(key, str):
                pending.append((key, depth))
            pending.append((item, depth + 1))
    shapes = [("launcher_command", list), ("mpi", dict), ("root", dict), ("hosts", list),
              ("slurm", dict), ("unavailable", dict)]
    for name, kind in shapes:
        if record.get(name) is not None and not isinstance(record[name], kind):
            return "\"%s\" is not %s" % (name, "a list" if kind is list else "an object")
    if not all(isinstance(part, str) for part in record.get("launcher_command") or []):
        return "\"launcher_command\" holds something other than texts"
    if not isinstance((record.get("root") or {}).get("unavailable") or {}, dict):
        return "\"root\": \"unavailable\" is not an object"
    for entry in record.get("hosts") or []:
        if not isinstance(entry, dict):
            return "\"hosts\" holds something other than objects"
        ranks = entry.get("ranks")
        if ranks is not None and not (isinstance(ranks, list) and all(
                type(rank) is int for rank in ranks)):
            return "\"hosts\": \"ranks\" is not a list of ranks"
        if entry.get("facts") is not None and not isinstance(entry["facts"], dict):
            return "\"hosts\": \"facts\" is not an object"
    return None


def load(run_path):
    """The record beside run_path; None when there is none; ContextError when
    it is damaged or is not a regular file."""
    path = record_path(run_path)
    shown = shown_path(path)
    try:
        with open_regular(path) as stream:
            data = stream.read(1 << 22)
            if stream.read(1):
                raise ContextError("%s: context record larger than 4 MiB" % shown)
    except FileNotFoundError:
        return None
    except NotRegularFile as failure:
        raise ContextError("%s: context record not read: %s" % (shown, failure))
    except OSError as failure:
        raise ContextError("%s: cannot read the context record: %s"
                           % (shown, failure.strerror or failure))
    try:
        record = json.loads(data.decode("utf-8"), parse_constant=_not_a_number,
                            parse_float=_finite)
    except RecursionError:
        raise ContextError("%s: damaged context record: nested more than %d levels deep"
                           % (shown, MAX_DEPTH))
    except (UnicodeDecodeError, ValueError) as failure:
        raise ContextError("%s: damaged context record: %s" % (shown, failure))
    if not isinstance(record, dict):
        raise ContextError("%s: damaged context record: not a JSON object" % shown)
    # 1 the number: true and 1.0 compare equal to it in Python, not in JSON.
    if type(record.get("format")) is not int or record["format"] != FORMAT:
        found = json.dumps(record.get("format"))
        raise ContextError("%s: context record of unknown format %s"
                           % (shown, found if len(found) <= 40 else found[:37] + "..."))
    problem = _problem(record)
    if problem:
        raise ContextError("%s: damaged context record: %s" % (shown, problem))
    return record


def mapping(value):
    """value where it is an object of the record, an empty one otherwise."""
    return value if isinstance(value, dict) else {}


def host_facts(record, host):
    """The facts that record holds for host: its own from the job's hosts,
    else the root's when host is the root's."""
    if not record:
        return {}
    for entry in record.get("hosts") or []:
        if isinstance(entry, dict) and entry.get("host") == host and isinstance(
                entry.get("facts"), dict):
            return entry["facts"]
    root = mapping(record.get("root"))
    return root if root.get("host") == host else {}


def change_facts(record, host):
    """The facts of CHANGE_FACTS for one host of one run, by key."""
    facts = dict(host_facts(record, host))
    facts["mpi_version"] = mapping(mapping(record).get("mpi")).get("version")
    return {key: facts.get(key) for key, _ in CHANGE_FACTS}


def context_changes(reference_records, latest_record, host):
    """What changed for host between its reference runs and its latest run:
    fact_changes of the facts that the records hold for it."""
    if not latest_record:
        return []
    return fact_changes([change_facts(record, host) for record in reference_records if record],
                        change_facts(latest_record, host))


def fact_changes(references, latest):
    """What changed between the facts (of change_facts) of the reference runs
    and those of the latest run: a list of {"fact", "name", "before",
    "after"}. "before" is the value most of the reference runs had (the
    latest of them on a tie); a fact unknown on either side is no change."""
    if not latest:
        return []
    changes = []
    for key, name in CHANGE_FACTS:
        seen = [facts[key] for facts in references if facts.get(key) is not None]
        if not seen or latest.get(key) is None:
            continue
        before = max(reversed(seen), key=seen.count)
        if before != latest[key]:
            changes.append({"fact": key, "name": name, "before": before, "after": latest[key]})
    return changes


def hardware_class(record, host):
    """The host's hardware class in record: its CPU model and memory size, in
    whole GiB (the memory the kernel reports varies by a few MiB between
    hosts of one kind); "" when the record knows neither."""
    facts = host_facts(record, host)
    model, memory = facts.get("cpu_model"), facts.get("memory_bytes")
    if not isinstance(memory, int) or isinstance(memory, bool):
        memory = None
    if model is None and memory is None:
        return ""
    return "%s, %s" % (str(model) if model is not None else "unknown CPU",
                       "%d GiB" % round(memory / 1024.0 ** 3) if memory is not None
                       else "unknown memory")


def hardware_classes(run):
    """{host: hardware class} of the hosts of a run's workers, from the run's
    own record."""
    hosts = {worker.host for phase in run.phases for worker in phase.workers}
    return {host: hardware_class(run.context, host) for host in hosts}
