"""A run reduced to what a fleet's verdicts need: per host and phase the
median of its workers and how many there were, and from the context record
beside the file, each host's hardware class and the facts whose change can
explain a change of speed. A fleet of a year of checks is judged from these
alone; the workers' lines are kept only by the commands that print them."""

import datetime
from dataclasses import dataclass, field
from typing import Dict, List, Optional, Tuple

from . import analysis, context, model
from .model import PHASES

# A host's figure in one phase of one run: the median of its workers (the
# root's baseline counts for the root's host), and how many figures it is of.
Figure = Tuple[Optional[float], int]


@dataclass
class Digest:
    path: str
    root: Optional[str]                       # the root's processor name, as reported
    started: Optional[datetime.datetime]      # the root's local time
    processes: int
    hosts: Dict[str, List[Figure]]            # host as reported -> one figure per phase kind
    classes: Dict[str, str] = field(default_factory=dict)     # host -> hardware class
    facts: Dict[str, Dict[str, object]] = field(default_factory=dict)  # host -> change facts


def digest(run: model.Run) -> Digest:
    """The Digest of a run. One pass over the workers."""
    values: Dict[str, List[List[float]]] = {}
    index = {kind.key: position for position, kind in enumerate(PHASES)}
    if run.host is not None:
        values[run.host] = [[run.baseline[kind.key].millions] for kind in PHASES]
    for phase in run.phases:
        position = index[phase.kind.key]
        for worker in phase.workers:
            rates = values.get(worker.host)
            if rates is None:
                rates = values[worker.host] = [[] for _ in PHASES]
            rates[position].append(worker.millions)
    hosts = {host: [(analysis.median(rates), len(rates)) for rates in per_phase]
             for host, per_phase in values.items()}
    found = Digest(run.path, run.host, run.started, run.processes, hosts)
    if run.context:
        for host in hosts:
            label = context.hardware_class(run.context, host)
            if label:
                found.classes[host] = label
            facts = context.change_facts(run.context, host)
            if any(value is not None for value in facts.values()):
                found.facts[host] = facts
    return found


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
