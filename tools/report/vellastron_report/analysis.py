"""Figures derived from a run: phase medians, each worker against its
phase's median, slow workers, per-host medians and run-to-run changes.

Rates are the millions of operations per second as the report prints them.
A rate that is not a number (nan) takes no part in a median and is never
called slow; an infinite rate sorts like any other. A median that is not a
finite positive number (inf, 0, negative) compares nothing: against it no
one is slow.
"""

from __future__ import annotations

import math
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

if TYPE_CHECKING:   # in typing from Python 3.10 on; the tool runs on older ones too
    from typing import TypeGuard

from .model import PHASES, Phase, PhaseKind, Run, Worker


def median(values: Iterable[float]) -> Optional[float]:
    """The median of the values that are numbers; None when there are none."""
    return median_of_sorted(sorted(value for value in values if not math.isnan(value)))


def median_of_sorted(numbers: Sequence[float]) -> Optional[float]:
    """The median of a sorted list of numbers; None when it is empty."""
    if not numbers:
        return None
    middle = len(numbers) // 2
    if len(numbers) % 2:
        return numbers[middle]
    low, high = numbers[middle - 1], numbers[middle]
    if low == high:  # also keeps inf + inf from becoming nan below
        return low
    return (low + high) / 2


def relative(rate: float, reference: Optional[float]) -> Optional[float]:
    """rate / reference, or None when that has no meaning."""
    if reference is None or math.isnan(rate) or reference == 0 or not math.isfinite(reference):
        return None
    return rate / reference


def phase_median(phase: Phase) -> Optional[float]:
    return median(worker.millions for worker in phase.workers)


def is_slow(rate: float, reference: Optional[float], threshold: float) -> bool:
    """Whether rate lies more than threshold percent below reference; never
    against a reference that is not a finite positive number."""
    if not usable_reference(reference) or math.isnan(rate):
        return False
    return rate < reference * (1 - threshold / 100.0)


def percent_below(rate: float, reference: Optional[float]) -> Optional[float]:
    ratio = relative(rate, reference)
    return None if ratio is None else (1 - ratio) * 100


@dataclass
class SlowWorker:
    phase: Phase
    worker: Worker
    median: float

    @property
    def percent_below(self) -> float:
        below = percent_below(self.worker.millions, self.median)
        # Slow: below a usable median, a number.
        assert below is not None
        return below


def class_medians(phase: Phase, classes: Optional[Mapping[str, str]] = None
                  ) -> Dict[str, Optional[float]]:
    """{class: the median of its workers' rates} of one phase; classes maps a
    host to its hardware class, and without it every host is of class ""."""
    rates: Dict[str, List[float]] = {}
    for worker in phase.workers:
        rates.setdefault((classes or {}).get(worker.host, ""), []).append(worker.millions)
    return {name: median(values) for name, values in rates.items()}


def slow_workers(run: Run, threshold: float, classes: Optional[Mapping[str, str]] = None
                 ) -> List[SlowWorker]:
    """The workers of a run whose rate in some phase is more than threshold
    percent below that phase's median of their hardware class, in phase
    order, then rank order."""
    found = []
    for phase in run.phases:
        medians = class_medians(phase, classes)
        for worker in phase.workers:
            reference = medians[(classes or {}).get(worker.host, "")]
            if usable_reference(reference) and is_slow(worker.millions, reference, threshold):
                found.append(SlowWorker(phase, worker, reference))
    return found


@dataclass
class HostGroup:
    host: str
    ranks: List[int]
    medians: List[Optional[float]]   # one per phase of the run, in order


def host_groups(run: Run) -> List[HostGroup]:
    """Every host of the run's workers with its ranks and its median rate per
    phase, in the order in which the hosts first appear in the first phase.
    One pass over the workers of each phase."""
    if not run.phases:
        return []
    ranks_by_host: Dict[str, List[int]] = {}
    for worker in run.phases[0].workers:
        ranks_by_host.setdefault(worker.host, []).append(worker.rank)
    rates: Dict[str, List[List[float]]] = {host: [[] for _ in run.phases]
                                           for host in ranks_by_host}
    for index, phase in enumerate(run.phases):
        for worker in phase.workers:
            if worker.host in rates:
                rates[worker.host][index].append(worker.millions)
    return [HostGroup(host, ranks, [median(values) for values in rates[host]])
            for host, ranks in ranks_by_host.items()]


def usable_reference(reference: Optional[float]) -> TypeGuard[float]:
    """Whether a median can serve to compare rates with: a finite positive
    number. An infinite, zero, negative or missing median cannot."""
    return reference is not None and math.isfinite(reference) and reference > 0


@dataclass
class SlowHost:
    """A host whose median rate in a phase is more than the threshold below
    the phase's median; or, when scope is "worker", one worker of an
    otherwise healthy host that is."""
    host: str
    phase: Phase
    millions: float        # the host's median, or the worker's rate
    median: float          # the phase's median over all workers
    ranks: List[int]
    scope: str             # "host" or "worker"
    class_name: str = ""   # the hardware class whose median it is held against

    @property
    def percent_below(self) -> Optional[float]:
        return percent_below(self.millions, self.median)


@dataclass
class HostVerdict:
    slow: List[SlowHost]       # in phase order, then in the order of the hosts
    hosts: List[str]           # every host of the run's workers
    unusable: List[Tuple[Phase, Optional[float]]]   # phases whose median compares nothing
    # host -> hardware class; hosts are held against their own class's median
    classes: Dict[str, str] = field(default_factory=dict)


def slow_hosts(run: Run, threshold: float, classes: Optional[Mapping[str, str]] = None
               ) -> HostVerdict:
    """The hosts (a host counts with the median of its workers) and the
    single workers of healthy hosts that are more than threshold percent
    below their phase's median, which is the median of the workers of their
    hardware class when classes (host -> class) are given. Grouped by host
    once per phase."""
    classes = classes or {}
    slow: List[SlowHost] = []
    unusable: List[Tuple[Phase, Optional[float]]] = []
    hosts: Dict[str, None] = {}   # in order of appearance
    for phase in run.phases:
        medians = class_medians(phase, classes)
        by_host: Dict[str, List[Worker]] = {}
        for worker in phase.workers:
            by_host.setdefault(worker.host, []).append(worker)
            hosts.setdefault(worker.host, None)
        for name, reference in medians.items():
            if not usable_reference(reference):
                unusable.append((phase, reference))
        for host, workers in by_host.items():
            class_name = classes.get(host, "")
            reference = medians[class_name]
            if not usable_reference(reference):
                continue
            host_median = median(worker.millions for worker in workers)
            if host_median is not None and is_slow(host_median, reference, threshold):
                slow.append(SlowHost(host, phase, host_median, reference,
                                     [worker.rank for worker in workers], "host", class_name))
                continue
            for worker in workers:
                if is_slow(worker.millions, reference, threshold):
                    slow.append(SlowHost(host, phase, worker.millions, reference,
                                         [worker.rank], "worker", class_name))
    return HostVerdict(slow, list(hosts), unusable, {host: classes.get(host, "")
                                                     for host in hosts})


def percent_change(old: Optional[float], new: Optional[float]) -> Optional[float]:
    """The change from old to new in percent, or None when it has no meaning."""
    if old is None or new is None:
        return None
    ratio = relative(new, old)
    if ratio is None or not math.isfinite(ratio):
        return None
    return (ratio - 1) * 100


@dataclass
class HostChange:
    host: str
    changes: List[Optional[float]]   # percent, one per phase kind


@dataclass
class Comparison:
    common: List[HostChange]
    only_old: List[HostGroup]
    only_new: List[HostGroup]
    baseline: List[Optional[float]]  # the root's own change per phase kind


def compare_runs(old: Run, new: Run) -> Comparison:
    """Lines up the workers' hosts of two runs (a host's rate is the median of
    its processes) and gives each common host's change per phase."""
    old_groups = {group.host: group for group in host_groups(old)}
    new_groups = {group.host: group for group in host_groups(new)}
    old_index = {phase.kind.key: index for index, phase in enumerate(old.phases)}
    new_index = {phase.kind.key: index for index, phase in enumerate(new.phases)}

    def host_median(groups: Dict[str, HostGroup], indices: Dict[str, int], host: str,
                    kind: PhaseKind) -> Optional[float]:
        index = indices.get(kind.key)
        return None if index is None else groups[host].medians[index]

    common = []
    for host in old_groups:
        if host in new_groups:
            common.append(HostChange(host, [
                percent_change(host_median(old_groups, old_index, host, kind),
                               host_median(new_groups, new_index, host, kind))
                for kind in PHASES]))
    baseline = [percent_change(old.baseline[kind.key].millions, new.baseline[kind.key].millions)
                for kind in PHASES]
    return Comparison(
        common=common,
        only_old=[group for host, group in old_groups.items() if host not in new_groups],
        only_new=[group for host, group in new_groups.items() if host not in old_groups],
        baseline=baseline)
