"""The context record beside a results file (RESULTS.context.json): what the
run ran on. Written after the job by scripts/run.sh and the batch scripts;
its fields are described in the man page (CONTEXT RECORD). Read and analysed here; output.py
writes it for people. A run without one is read as before; a damaged one is
reported and the run is still used."""

import collections
import json
import math
from typing import TYPE_CHECKING, Any, Dict, List, Optional, Sequence, Tuple

from .files import CONTEXT_FORMAT as FORMAT, CONTEXT_LIMIT, CONTEXT_LIMIT_TEXT
from .files import CONTEXT_SUFFIX as SUFFIX
from .parse import NotRegularFile, open_regular
from .paths import shown_path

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


# A record as read: the JSON object that the man page's CONTEXT RECORD
# describes, its shapes checked by load (_problem). It stays the object it
# was, since show --json gives it back as it stands; a host's facts are one
# of its objects, and a change of a fact is a record of history --json.
Record = Dict[str, Any]
Facts = Dict[str, Any]
FactChange = Dict[str, Any]
# The facts of CHANGE_FACTS in their order (None where unknown).
FactTuple = Tuple[Any, ...]

if TYPE_CHECKING:
    from .model import Run


class ContextError(Exception):
    """A context record that is there but cannot be used."""


def record_path(run_path: str) -> str:
    return run_path + SUFFIX


# The record is a few levels deep; one nested far deeper is no record, and
# Python's JSON reader and writer recurse once per level.
MAX_DEPTH = 32


def _not_a_number(constant: str) -> Any:
    raise ValueError("%s is not a JSON number" % constant)


def _finite(text: str) -> float:
    value = float(text)
    if not math.isfinite(value):
        raise ValueError("%s is beyond the range of a number" % text)
    return value


def _too_deep(record: Any) -> bool:
    """Whether a value of the record lies deeper than MAX_DEPTH levels (the
    record itself is level 1), looking at its objects and lists only."""
    level, depth = [record], 1
    while level:
        if depth > MAX_DEPTH or (depth == MAX_DEPTH and any(level)):
            return True
        items = []
        for value in level:
            items.extend(value.values() if isinstance(value, dict) else value)
        level = [item for item in items if isinstance(item, (dict, list))]
        depth += 1
    return False


def _lone_surrogate(record: Any) -> bool:
    """Whether a text of the record (a key or a value) is not Unicode."""
    pending = [record]
    while pending:
        value = pending.pop()
        if isinstance(value, str):
            try:
                value.encode("utf-8")
            except UnicodeEncodeError:
                return True
        elif isinstance(value, dict):
            pending += value.keys()
            pending += value.values()
        elif isinstance(value, list):
            pending += value
    return False


def _problem(record: Record, escaped: bool = True) -> Optional[str]:
    """What makes a parsed record unusable, or None. Only the shapes that the
    commands rely on are checked; a field may be null, and a field that this
    layout does not have is left alone. escaped False: the record's text had
    no \\u escape, the one way JSON read from UTF-8 gives a lone surrogate."""
    if _too_deep(record):
        return "nested more than %d levels deep" % MAX_DEPTH
    if escaped and _lone_surrogate(record):
        return "a text that is not Unicode (a lone surrogate)"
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


def load(run_path: str) -> Optional[Record]:
    """The record beside run_path; None when there is none; ContextError when
    it is damaged or is not a regular file."""
    path = record_path(run_path)
    shown = shown_path(path)
    try:
        with open_regular(path) as stream:
            data = stream.read(CONTEXT_LIMIT)
            if stream.read(1):
                raise ContextError("%s: context record larger than %s" % (shown,
                                                                          CONTEXT_LIMIT_TEXT))
    except FileNotFoundError:
        return None
    except NotRegularFile as failure:
        raise ContextError("%s: context record not read: %s" % (shown, failure))
    except OSError as failure:
        raise ContextError("%s: cannot read the context record: %s"
                           % (shown, failure.strerror or failure))
    try:
        text = data.decode("utf-8")
        record = json.loads(text, parse_constant=_not_a_number, parse_float=_finite)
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
    problem = _problem(record, "\\u" in text)
    if problem:
        raise ContextError("%s: damaged context record: %s" % (shown, problem))
    return record


def mapping(value: Any) -> Dict[str, Any]:
    """value where it is an object of the record, an empty one otherwise."""
    return value if isinstance(value, dict) else {}


_NO_FACTS: Facts = {}   # never changed


class HostFacts:
    """Each host's facts in one record, found by name at once: a record of a
    job of thousands of hosts is looked up for each of them."""

    def __init__(self, record: Optional[Record]) -> None:
        self.record = record or {}
        self._by_host: Dict[str, Any] = {}
        for entry in self.record.get("hosts") or []:
            if isinstance(entry, dict) and isinstance(entry.get("facts"), dict):
                host = entry.get("host")
                if isinstance(host, str):
                    self._by_host.setdefault(host, entry["facts"])
        self._root = mapping(self.record.get("root"))
        self.mpi_version = mapping(self.record.get("mpi")).get("version")

    def of(self, host: str) -> Facts:
        """The facts that the record holds for host: its own from the job's
        hosts, else the root's when host is the root's."""
        found = self._by_host.get(host)
        if found is not None:
            return found
        return self._root if self._root.get("host") == host else _NO_FACTS


def host_facts(record: Optional[Record], host: str) -> Facts:
    """The facts that record holds for host: its own from the job's hosts,
    else the root's when host is the root's."""
    return HostFacts(record).of(host) if record else {}


def change_facts(record: Optional[Record], host: str,
                 indexed: Optional[HostFacts] = None) -> Facts:
    """The facts of CHANGE_FACTS for one host of one run, by key; indexed,
    the record's HostFacts when already made."""
    if indexed is None:
        indexed = HostFacts(record)
    facts = dict(indexed.of(host))
    facts["mpi_version"] = indexed.mpi_version
    return {key: facts.get(key) for key, _ in CHANGE_FACTS}


def context_changes(reference_records: Sequence[Optional[Record]],
                    latest_record: Optional[Record], host: str) -> List[FactChange]:
    """What changed for host between its reference runs and its latest run:
    fact_changes of the facts that the records hold for it."""
    if not latest_record:
        return []
    return fact_changes([change_facts(record, host) for record in reference_records if record],
                        change_facts(latest_record, host))


def fact_changes(references: Sequence[Facts], latest: Optional[Facts]) -> List[FactChange]:
    """What changed between the facts (of change_facts) of the reference runs
    and those of the latest run: a list of {"fact", "name", "before",
    "after"}. "before" is the value most of the reference runs had (the
    latest of them on a tie); a fact unknown on either side is no change."""
    if not latest:
        return []
    keys = [key for key, _ in CHANGE_FACTS]
    return changes_in_order([tuple(facts.get(key) for key in keys) for facts in references],
                            tuple(latest.get(key) for key in keys))


def changes_in_order(references: Sequence[FactTuple],
                     latest: Optional[FactTuple]) -> List[FactChange]:
    """fact_changes of facts given as tuples in the order of CHANGE_FACTS;
    latest None when the latest run has none."""
    if latest is None:
        return []
    # A host's runs have a few distinct facts, each shared by many runs (the
    # digests share them): each is looked at once, with how many runs have
    # it and the last of them.
    counted = collections.Counter(map(id, references))
    last = dict(zip(map(id, references), range(len(references))))
    distinct = dict(zip(map(id, references), references))
    changes = []
    for position, (key, name) in enumerate(CHANGE_FACTS):
        now = latest[position]
        if now is None:
            continue
        try:
            before = _most_common_of(distinct, counted, last, position)
        except TypeError:   # a fact that is an object or a list
            seen = [facts[position] for facts in references if facts[position] is not None]
            before = max(reversed(seen), key=seen.count) if seen else None
        if before is not None and before != now:
            changes.append({"fact": key, "name": name, "before": before, "after": now})
    return changes


def _most_common_of(distinct: Dict[int, FactTuple], counted: Dict[int, int],
                    last: Dict[int, int], position: int) -> Any:
    """The value at position that most runs have, the one seen last on a tie
    (the very object seen last); None when no run has one."""
    totals: Dict[Any, int] = {}
    latest: Dict[Any, Tuple[Any, Any]] = {}
    for ident, facts in distinct.items():
        value = facts[position]
        if value is None:
            continue
        totals[value] = totals.get(value, 0) + counted[ident]
        seen = latest.get(value)
        if seen is None or last[ident] > seen[0]:
            latest[value] = (last[ident], value)
    if not totals:
        return None
    most = max(totals.values())
    return max((latest[value] for value in totals if totals[value] == most),
               key=lambda seen: seen[0])[1]


def hardware_class(record: Optional[Record], host: str,
                   indexed: Optional[HostFacts] = None) -> str:
    """The host's hardware class in record: its CPU model and memory size, in
    whole GiB (the memory the kernel reports varies by a few MiB between
    hosts of one kind); "" when the record knows neither. indexed, the
    record's HostFacts when already made."""
    facts = (indexed or HostFacts(record)).of(host) if record else {}
    return class_of(facts)


def class_of(facts: Facts) -> str:
    """The hardware class of a host's facts; "" when they hold neither its
    CPU model nor its memory size."""
    model, memory = facts.get("cpu_model"), facts.get("memory_bytes")
    if not isinstance(memory, int) or isinstance(memory, bool):
        memory = None
    if model is None and memory is None:
        return ""
    return "%s, %s" % (str(model) if model is not None else "unknown CPU",
                       "%d GiB" % round(memory / 1024.0 ** 3) if memory is not None
                       else "unknown memory")


def hardware_classes(run: "Run") -> Dict[str, str]:
    """{host: hardware class} of the hosts of a run's workers, from the run's
    own record."""
    hosts = {worker.host for phase in run.phases for worker in phase.workers}
    indexed = HostFacts(run.context)
    return {host: hardware_class(run.context, host, indexed) for host in hosts}
