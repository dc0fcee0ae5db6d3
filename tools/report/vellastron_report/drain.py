"""The Slurm drains that history's verdicts call for, done safely.

Only regressed hosts are drained, never suspects, and always with a reason
that starts with slurm.REASON_PREFIX and ends with the day of the check
that first drained the node ("drained since 2024-12-03"): the prefix marks
the drains this command owns, and the day survives a re-check that drains
the node again. A node that slurm.left_alone names (down, not responding,
someone else's drain or reservation, ...) is never touched, and the plan
says why. A class event drains no one: its hosts are not regressed for it.

The cap counts Slurm nodes only: when more of the fleet's nodes regressed
than the larger of --max-nodes and --max-percent of them, a cause across the
fleet (an update, a check that misbehaved) is more likely than that many bad
nodes, and none is drained; the plan names every one it would have drained.
Resuming (--resume) is limited to the nodes that carry the prefix and whose
latest check is ok.

Every node is read again right before its update and skipped when it
changed since the plan; it is read again after, and the output shows what
Slurm shows. Host names, node names and reasons are shown escaped as in
every output for people (paths.shown_text).
"""

import datetime
import math
from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, List, Mapping, Optional, Sequence, Tuple

from . import identity, slurm
from .history import MISSING, OK, REGRESSED, STATUS_ORDER, History, HostPhase
from .paths import shown_text
from .rule import DRIFT
from .slurm import Node

DRAIN, RESUME = "drain", "resume"


def reason(records: Iterable[HostPhase], since: datetime.date) -> str:
    """The drain reason of a regressed host: its worst regressed phase, and
    the day it was first drained."""
    def change(record: HostPhase) -> float:
        # No finite change: a rate of minus infinity, the worst there is.
        return -math.inf if record.change is None else record.change

    worst = min((record for record in records if record.status == REGRESSED), key=change)
    drift = worst.verdict.drift
    if worst.test == DRIFT and drift is not None:
        what = "%s drift -%.1f%% over %d checks" % (worst.kind.name, drift.loss, drift.checks)
    else:
        what = "%s %+.1f%% against its own median" % (worst.kind.name, change(worst))
    return "%s %s (confirmed); drained since %s" % (slurm.REASON_PREFIX, what,
                                                    since.isoformat())


def node_index(nodes: Iterable[str]) -> Dict[str, List[str]]:
    """The node names by their short name as it compares."""
    index: Dict[str, List[str]] = {}
    for name in nodes:
        index.setdefault(identity.first_label(name), []).append(name)
    return index


def node_of(host: str, nodes: Mapping[str, Node], spellings: Sequence[str] = (),
            index: Optional[Dict[str, List[str]]] = None) -> Optional[str]:
    """The Slurm node of a host, by the fleet's rule for names: the node of
    its name or of another spelling it was reported under, in any case, with
    or without a trailing dot or its domain (node01.hpc.example.org is
    node01). None when no node, or more than one, is the host. index, from
    node_index, saves looking through every node."""
    if host in nodes:
        return host
    names = [host] + list(spellings)
    index = index if index is not None else node_index(nodes)
    candidates = {name for spelling in names
                  for name in index.get(identity.first_label(spelling), [])}
    found = sorted(name for name in candidates
                   if any(identity.same_host(name, spelling) for spelling in names))
    return found[0] if len(found) == 1 else None


def shown_node(node: str, host: str) -> str:
    """'node n1', or 'node n1 (host "n1.")' where the host's name is another
    spelling of it."""
    if host == node:
        return "node " + shown_text(node)
    return 'node %s (host "%s")' % (shown_text(node), shown_text(host))


@dataclass
class FleetNode:
    """A Slurm node of the fleet: the worst status of the hosts that are it."""
    name: str
    host: str           # the host of that status
    status: str


def fleet_nodes(history: History, nodes: Mapping[str, Node]
                ) -> Tuple[Dict[str, FleetNode], List[str]]:
    """The fleet's hosts as Slurm nodes, and the hosts (not missing) that
    are no Slurm node."""
    found: Dict[str, FleetNode] = {}
    unknown = []
    index = node_index(nodes)
    for host in history.hosts:
        status = history.status(host)
        name = node_of(host, nodes, history.aliases.get(host, ()), index)
        if name is None:
            if status != MISSING:
                unknown.append(host)
            continue
        kept = found.get(name)
        if kept is None or STATUS_ORDER.index(status) < STATUS_ORDER.index(kept.status):
            found[name] = FleetNode(name, host, status)
    return found, unknown


def decide(node: Node, status: str, resume: bool = False) -> Tuple[str, str]:
    """What drain does to a node whose hosts' worst status is status: DRAIN,
    RESUME or "" (nothing), and what it says about it ("" for nothing)."""
    why = slurm.left_alone(node)
    if status == REGRESSED:
        if why is not None:
            return "", "regressed; left alone: " + why
        if node.drained:
            return "", "regressed; already drained: " + node.reason
        return DRAIN, ""
    if resume and node.drained and node.ours:
        if status != OK:
            return "", "stays drained: its latest check is " + status
        if why is not None:
            return "", "stays drained: " + why
        return RESUME, ""
    if why is not None and status != MISSING:
        return "", why
    return "", ""


@dataclass
class Change:
    node: str
    argv: List[str]
    seen: Node          # the node as the plan read it
    shown: str          # how the output names it


@dataclass
class Plan:
    """What drain found and what it would do."""
    nodes: int                          # Slurm nodes of the latest check
    regressed: List[str]                # of them, those regressed, as shown
    allowed: int                        # how many may be drained at once
    max_percent: float
    max_nodes: int
    changes: List[Change] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)       # escaped
    unknown: List[str] = field(default_factory=list)     # hosts that are no Slurm node
    held: List[str] = field(default_factory=list)        # kept from draining by the cap
    class_events: List[str] = field(default_factory=list)

    @property
    def capped(self) -> bool:
        return len(self.regressed) > self.allowed

    def text(self, applying: bool) -> str:
        """The commands, one per line, and the rest as shell comments, so
        that a dry run's output is itself a script."""
        share = 100.0 * len(self.regressed) / self.nodes if self.nodes else 0.0
        lines = ["# %d of %d Slurm node%s regressed (%.0f%%); the cap is %d (the larger of "
                 "--max-nodes %d and %g%% of them)"
                 % (len(self.regressed), self.nodes, "" if self.nodes == 1 else "s", share,
                    self.allowed, self.max_nodes, self.max_percent)]
        if self.capped:
            lines.append("# beyond the cap, none is drained: a cause across the fleet is more "
                         "likely; see class events")
            if self.held:
                lines.append("# would have drained: " + ", ".join(self.held))
        lines += ["# class event: %s" % shown_text(name) for name in self.class_events]
        lines += ["# " + note for note in self.notes]
        if self.unknown:
            lines.append("# not Slurm nodes: "
                         + ", ".join(shown_text(host) for host in self.unknown))
        if not applying:
            lines += [shown_text(slurm.command_line(change.argv)) for change in self.changes]
            if self.changes:
                lines.append("# a dry run: nothing was changed; --apply runs the commands above")
        elif not self.changes:
            lines.append("# nothing to do")
        return "".join(line + "\n" for line in lines)


def plan(history: History, nodes: Mapping[str, Node], max_percent: float, max_nodes: int,
         resume: bool) -> Plan:
    """The Plan for a History against the nodes' states."""
    found, unknown = fleet_nodes(history, nodes)
    present = [entry for entry in found.values() if entry.status != MISSING]
    regressed = [entry for entry in present if entry.status == REGRESSED]
    allowed = max(max_nodes, int(math.floor(max_percent * len(present) / 100.0 + 1e-9)))
    result = Plan(len(present), [shown_node(entry.name, entry.host) for entry in regressed],
                  allowed, max_percent, max_nodes, unknown=unknown,
                  class_events=list(history.class_events))
    for host in history.with_status(REGRESSED):
        if host in unknown:
            result.notes.append("%s regressed, but is no Slurm node" % shown_text(host))
    for entry in found.values():
        node = nodes[entry.name]
        shown = shown_node(entry.name, entry.host)
        action, note = decide(node, entry.status, resume)
        if note:
            result.notes.append("%s %s" % (shown, shown_text(note)))
        if action == DRAIN:
            if result.capped:
                result.held.append(shown)
                continue
            since = history.by_host[entry.host][0].last_check or datetime.date.today()
            argv = slurm.drain_command(entry.name, reason(history.by_host[entry.host], since))
        elif action == RESUME:
            argv = slurm.resume_command(entry.name)
        else:
            continue
        result.changes.append(Change(entry.name, argv, node, shown))
    if resume:
        for name, node in nodes.items():
            if node.ours and node.drained and name not in found:
                result.notes.append("node %s stays drained: no check of it"
                                    % shown_text(name))
    return result


def apply(plan_: Plan, say: Callable[[str], None]) -> None:
    """Runs the plan's commands. Each node is read again first, and left
    as it is when it changed since the plan; each command is said as it
    runs, and the node as Slurm shows it after. The first scontrol that
    fails, does not answer or is not understood stops everything
    (slurm.ScontrolError), as does a say that fails."""
    for change in plan_.changes:
        now = slurm.read_node(change.node)
        if not now.same_as(change.seen):
            say("# %s changed since the plan, now %s: left alone"
                % (change.shown, shown_text(now.shown)))
            continue
        say(shown_text(slurm.command_line(change.argv)))
        slurm.change(change.argv)
        say("# %s now: %s" % (change.shown, shown_text(slurm.read_node(change.node).shown)))


@dataclass
class Drained:
    """A node as the metrics show it: drained by this tool or not, and since
    when; and the re-check reservation that holds it, if any."""
    node: str
    host: str
    drained: bool
    since: Optional[datetime.date]
    reservation: Optional[str] = None
    reserved_since: Optional[datetime.datetime] = None


def drained_nodes(history: History, nodes: Mapping[str, Node],
                  reservations: Sequence[slurm.Reservation]) -> List[Drained]:
    """Every Slurm node of the fleet, and every other node that this tool
    drained, with what the metrics say of it."""
    found, _ = fleet_nodes(history, nodes)
    listed = [Drained(name, entry.host, nodes[name].drained and nodes[name].ours,
                      nodes[name].drained_since if nodes[name].drained else None)
              for name, entry in sorted(found.items())]
    listed += [Drained(name, "", True, node.drained_since) for name, node in sorted(nodes.items())
               if name not in found and node.drained and node.ours]
    by_name = {entry.node: entry for entry in listed}
    for reservation in reservations:
        if not reservation.ours:
            continue
        for name in reservation.nodes:
            entry = by_name.get(name)
            if entry is None:
                entry = by_name[name] = Drained(name, "", False, None)
                listed.append(entry)
            entry.reservation, entry.reserved_since = reservation.name, reservation.start
    return listed
