"""Each host against its own past: the runs of a fleet in the order in which
they started, each host's rate per run and phase (the median of its workers;
the root's baseline counts for the root's host), and its latest rate against
the median of its earlier runs.

A host has regressed when its latest rate in some phase is more than the
threshold below that reference. Hosts seen before but absent from the latest
run are missing; hosts seen only in the latest run are new.
"""

import datetime
import math
import os
from dataclasses import dataclass, field
from typing import Dict, List, Optional

from . import analysis, context
from .model import PHASES

RESULTS_PREFIX = "results_memory_windows_clusters_mac_mx @ "

REGRESSED = "regressed"
STEADY = "ok"
MISSING = "missing"
NEW = "new"


def results_files(directory, unreadable=None):
    """The benchmark's results files under directory, at any depth, by path.
    unreadable, a list, gets the OSError of each folder that cannot be listed."""
    found = []
    for root, folders, names in os.walk(directory, onerror=(
            unreadable.append if unreadable is not None else None)):
        folders.sort()
        found += [os.path.join(root, name) for name in sorted(names)
                  if name.startswith(RESULTS_PREFIX) and name.endswith(".txt")]
    return found


def in_order(runs):
    """The runs sorted by their start time; ties keep the order given."""
    return sorted(runs, key=lambda run: run.started or datetime.datetime.min)


def host_rates(run):
    """{host: [rate per phase kind, or None]} for one run: the median of the
    host's workers in each phase, with the root's baseline among the values
    of the root's host. One pass over the workers."""
    values = {}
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
    return {host: [analysis.median(rates) for rates in per_phase]
            for host, per_phase in values.items()}


@dataclass
class HostPhase:
    """One host in one phase across the runs. Records of this kind are what
    history prints; further fields (what changed in the run's context) can
    be added beside these."""
    host: str
    kind: object                      # model.PhaseKind
    rates: List[Optional[float]]      # one per run, None where the host did not run
    reference: Optional[float]        # median of the earlier runs' rates
    change: Optional[float]           # latest against reference, percent
    status: str                       # REGRESSED, STEADY, MISSING or NEW

    @property
    def latest(self):
        return self.rates[-1]

    @property
    def runs(self):
        """In how many of the runs the host had a rate in this phase."""
        return sum(rate is not None for rate in self.rates)

    @property
    def regressed(self):
        return self.status == REGRESSED


@dataclass
class History:
    runs: list                        # model.Run, oldest first
    threshold: float
    hosts: List[str]                  # worst first
    by_host: Dict[str, List[HostPhase]]   # a record per phase kind
    # What changed in a host's context (the record beside each results file)
    # between its earlier runs and the latest: context.context_changes.
    context_changes: Dict[str, List[dict]] = field(default_factory=dict)

    @property
    def records(self):
        """Every record: by host, worst first, then by phase."""
        return [record for host in self.hosts for record in self.by_host[host]]

    def with_status(self, status):
        return [host for host in self.hosts
                if any(record.status == status for record in self.by_host[host])]


def _worst_change(records):
    changes = [record.change for record in records if record.change is not None
               and not math.isnan(record.change)]
    return min(changes) if changes else math.inf


def build(runs, threshold):
    """The History of runs (oldest first): a record per host and phase."""
    tables = [host_rates(run) for run in runs]
    earlier_hosts = {}
    for table in tables[:-1]:
        earlier_hosts.update(dict.fromkeys(table))
    latest_hosts = tables[-1] if tables else {}
    hosts = list(dict.fromkeys(list(earlier_hosts) + list(latest_hosts)))

    by_host = {}
    for host in hosts:
        rows = [table.get(host) for table in tables]
        if host not in latest_hosts:
            status = MISSING
        elif host not in earlier_hosts:
            status = NEW
        else:
            status = STEADY
        records = []
        for position, kind in enumerate(PHASES):
            rates = [None if row is None else row[position] for row in rows]
            reference = analysis.median(rate for rate in rates[:-1] if rate is not None)
            change = None
            if analysis.usable_reference(reference) and rates[-1] is not None:
                change = analysis.percent_change(reference, rates[-1])
            phase_status = status
            if status == STEADY and change is not None and change < -threshold:
                phase_status = REGRESSED
            records.append(HostPhase(host, kind, rates, reference, change, phase_status))
        by_host[host] = records

    def worst_first(host):
        records = by_host[host]
        regressed = any(record.regressed for record in records)
        return (not regressed, records[0].status in (MISSING, NEW), _worst_change(records))

    ordered = sorted(hosts, key=worst_first)
    changes = {}
    for host in ordered:
        if by_host[host][0].status in (MISSING, NEW):
            continue
        earlier = [run.context for run, row in zip(runs[:-1], tables[:-1]) if host in row]
        found = context.context_changes(earlier, runs[-1].context, host)
        if found:
            changes[host] = found
    return History(runs, threshold, ordered, by_host, changes)
