"""A run reduced to what a fleet's verdicts need: per host and phase the
median of its workers and how many there were, and from the context record
beside the file, each host's hardware class and the facts whose change can
explain a change of speed. A fleet of a year of checks is judged from these
alone; the workers' lines are kept only by the commands that print them.

A digest is made as soon as a file is read, and is small: its figures are
two arrays, its host names and classes are shared with every other digest
that names them. It is also what the cache keeps (to_plain, from_plain)."""

import datetime
import math
import sys
from array import array
from dataclasses import dataclass, field
from typing import Any, Dict, Iterator, List, Optional, Sequence, Tuple

from . import analysis, context, model
from .model import PHASES

# A host's figure in one phase of one run: the median of its workers (the
# root's baseline counts for the root's host), and how many figures it is of.
Figure = Tuple[Optional[float], int]
# A host's change facts in one run: the values of context.CHANGE_FACTS, in order.
Facts = Tuple[Any, ...]

# Increased whenever what a digest holds, or how it is made, changes: the
# cache then reads every file again.
FORMAT = 1

_shared_facts: Dict[Facts, Facts] = {}


def shared_facts(facts: Facts) -> Facts:
    """One tuple for every host and run with the same facts."""
    try:
        return _shared_facts.setdefault(facts, facts)
    except TypeError:   # a fact that is an object or a list
        return facts


@dataclass
class Digest:
    path: str
    root: Optional[str]                       # the root's processor name, as reported
    started: Optional[datetime.datetime]      # the root's local time
    processes: int
    # The hosts as reported: the root's first, then the workers' by first rank.
    names: List[str]
    # Per host, per phase: the median, and how many figures it is of; a
    # phase without a median (no figure, or only nan) has -1 - that count.
    values: "array[float]"
    counts: "array[int]"
    classes: List[Optional[str]] = field(default_factory=list)   # per host, None: unknown
    facts: List[Optional[Facts]] = field(default_factory=list)   # per host, None: none known
    context: bool = False      # whether a context record with facts was beside it
    key: Optional[str] = None  # the file's identity, when it was read through the cache

    @property
    def host(self) -> Optional[str]:
        """The root's processor name, as a Run's host."""
        return self.root

    def figures(self, index: int) -> List[Figure]:
        """The index-th host's figure per phase kind."""
        start = index * len(PHASES)
        return [(value, count) if count >= 0 else (None, -1 - count) for value, count in zip(
            self.values[start:start + len(PHASES)], self.counts[start:start + len(PHASES)])]

    @property
    def hosts(self) -> Dict[str, List[Figure]]:
        """{host as reported: its figure per phase kind}."""
        return {name: self.figures(index) for index, name in enumerate(self.names)}

    def hardware_classes(self) -> Iterator[Tuple[str, str]]:
        """(host as reported, its hardware class) where the record knew it."""
        return ((name, label) for name, label in zip(self.names, self.classes) if label)

    def change_facts(self) -> Iterator[Tuple[str, Dict[str, Any]]]:
        """(host as reported, its facts by key) where the record knew some."""
        keys = [key for key, _ in context.CHANGE_FACTS]
        return ((name, dict(zip(keys, facts))) for name, facts in zip(self.names, self.facts)
                if facts is not None)


def _reduced(path: str, root: Optional[str], started: Optional[datetime.datetime],
             processes: int, rates: Dict[str, List[List[float]]], numbers: bool = False
             ) -> Digest:
    """numbers: no figure is nan."""
    values: List[float] = []
    counts: List[int] = []
    for per_phase in rates.values():
        for figures in per_phase:
            median = analysis.median_of_sorted(sorted(figures)) if numbers \
                else analysis.median(figures)
            values.append(math.nan if median is None else median)
            counts.append(len(figures) if median is not None else -1 - len(figures))
    return Digest(path, root, started, processes, [sys.intern(name) for name in rates],
                  array("d", values), array("i", counts))


def digest(run: model.Run) -> Digest:
    """The Digest of a run and its context record. One pass over the workers."""
    rates: Dict[str, List[List[float]]] = {}
    index = {kind.key: position for position, kind in enumerate(PHASES)}
    if run.host is not None:
        rates[run.host] = [[run.baseline[kind.key].millions] for kind in PHASES]
    for phase in run.phases:
        position = index[phase.kind.key]
        for worker in phase.workers:
            per_phase = rates.get(worker.host)
            if per_phase is None:
                per_phase = rates[worker.host] = [[] for _ in PHASES]
            per_phase[position].append(worker.millions)
    found = _reduced(run.path, run.host, run.started, run.processes, rates)
    with_context(found, run.context)
    return found


def scanned(path: str, root: Optional[str], started: Optional[datetime.datetime],
            processes: int, baseline: Sequence[float],
            phases: Sequence[Tuple[Sequence[str], Sequence[float]]]) -> Digest:
    """The Digest of a run from the rates alone (scan.py): the root's per
    kernel, and per phase the workers' hosts and rates in rank order; plain
    numbers, none of them nan."""
    rates: Dict[str, List[List[float]]] = {}
    if root is not None:
        rates[root] = [[value] for value in baseline]
    for position, (hosts, millions) in enumerate(phases):
        for host, rate in zip(hosts, millions):
            per_phase = rates.get(host)
            if per_phase is None:
                per_phase = rates[host] = [[] for _ in PHASES]
            per_phase[position].append(rate)
    return _reduced(path, root, started, processes, rates, numbers=True)


def with_context(found: Digest, record: Optional[dict]) -> None:
    """Takes each host's class and change facts from the run's context record:
    context.hardware_class and context.change_facts, the same facts made once
    for all the hosts that share them."""
    found.classes = [None] * len(found.names)
    found.facts = [None] * len(found.names)
    found.context = bool(record)
    if not record:
        return
    indexed = context.HostFacts(record)
    mpi = indexed.mpi_version
    keys = [key for key, _ in context.CHANGE_FACTS]
    made: Dict[int, Tuple[Optional[str], Optional[Facts]]] = {}
    for position, host in enumerate(found.names):
        facts = indexed.of(host)
        # A host's facts are one object, shared by no other host; what is made
        # of them is kept while they are alive.
        kept = made.get(id(facts))
        if kept is None:
            label = context.class_of(facts) or None
            values = tuple(mpi if key == "mpi_version" else facts.get(key) for key in keys)
            kept = made[id(facts)] = (
                sys.intern(label) if label else None,
                shared_facts(values) if any(value is not None for value in values) else None)
        found.classes[position], found.facts[position] = kept


def merged(figures: List[Figure]) -> Figure:
    """One figure of several spellings of one host in one run: the median of
    their medians, each weighing as many figures as it is of."""
    total = sum(count for _, count in figures)
    weighted = sorted((value, count) for value, count in figures if value is not None)
    if not weighted:
        return None, total
    half, seen = sum(count for _, count in weighted) / 2.0, 0
    for value, count in weighted:
        seen += count
        if seen >= half:
            return value, total
    return weighted[-1][0], total


# --- as the cache keeps it ------------------------------------------------------------

def indexed(items: Sequence[Any], where: Dict[int, int], distinct: List[Any]) -> bytes:
    """Each item's index in distinct (-1 for None), as bytes: an item not
    there yet (where maps an item's id to its index) is added to it."""
    indices = array("i")
    for item in items:
        if item is None:
            indices.append(-1)
            continue
        index = where.get(id(item))
        if index is None:
            index = where[id(item)] = len(distinct)
            distinct.append(item)
        indices.append(index)
    return indices.tobytes()


def _table(items: List[Any]) -> Tuple[List[Any], bytes]:
    """(the distinct items but None, each item's index among them or -1):
    a run's hosts share a few classes and facts."""
    distinct: List[Any] = []
    return distinct, indexed(items, {}, distinct)


def _untable(distinct: List[Any], indices: bytes, size: int) -> List[Any]:
    found = array("i")
    found.frombytes(indices)
    if len(found) != size:
        raise ValueError("a digest whose parts differ in size")
    return [None if index < 0 else distinct[index] for index in found]


def to_plain(found: Digest) -> Tuple[Any, ...]:
    """The digest as plain values (texts, numbers, bytes, lists, tuples), but
    its path and key: what marshal writes."""
    return (FORMAT, found.root, found.started.isoformat() if found.started else None,
            found.processes, found.names, found.values.tobytes(), found.counts.tobytes(),
            _table(found.classes), _table(found.facts), found.context)


def from_plain(path: str, plain: Tuple[Any, ...], key: Optional[str] = None) -> Digest:
    """The digest that to_plain gave, for the file at path. ValueError or
    TypeError when plain is not such a digest."""
    (form, root, started, processes, names, values, counts, (labels, classes),
     (distinct, facts), has_context) = plain
    if form != FORMAT:
        raise ValueError("a digest of format %r" % (form,))
    size = len(names)
    found = Digest(path, root, datetime.datetime.fromisoformat(started) if started else None,
                   processes, list(map(sys.intern, names)), array("d"), array("i"),
                   _untable(list(map(sys.intern, labels)), classes, size),
                   _untable([shared_facts(tuple(item)) for item in distinct], facts, size),
                   bool(has_context), key)
    found.values.frombytes(values)
    found.counts.frombytes(counts)
    if not len(found.values) == len(found.counts) == size * len(PHASES):
        raise ValueError("a digest whose parts differ in size")
    return found
