"""The Slurm drains that history's verdicts call for, done safely.

Only regressed hosts are drained, never suspects, and always with a reason
that starts with REASON_PREFIX: that prefix marks the drains this command
owns. A node that someone else set aside (drained, down or failing with a
reason that lacks the prefix) is never touched. When more of the fleet
regressed than the cap allows, a cause across the fleet (an update, a
check that misbehaved) is more likely than that many bad nodes, and no one
is drained. Resuming is limited to the nodes that carry the prefix and
whose latest check is ok.

The node states come from `scontrol show node --oneliner`; the changes are
`scontrol update` commands, printed one per line (a dry run) or run.
"""

import math
import re
import shlex
import subprocess
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Mapping, Optional, Sequence, Set, TextIO

from . import identity
from .history import MISSING, OK, REGRESSED, STATUS_ORDER, History, HostPhase

REASON_PREFIX = "vellastron:"
SCONTROL = "scontrol"
TIMEOUT = 60


class ScontrolError(Exception):
    pass


@dataclass
class Node:
    name: str
    state: str                  # as scontrol gives it, e.g. IDLE+DRAIN
    reason: str                 # "" when none

    @property
    def flags(self) -> Set[str]:
        return set(self.state.rstrip("*").split("+"))

    @property
    def set_aside(self) -> bool:
        """Drained, down or failing: kept from new jobs."""
        return bool(self.flags & {"DRAIN", "DRAINED", "DRAINING", "DOWN", "FAIL", "FAILING"})

    @property
    def ours(self) -> bool:
        return self.reason.startswith(REASON_PREFIX)


# Slurm ends a reason with the user and time that set it: [root@2026-12-12T22:12:13].
_REASON_SET_BY = re.compile(r" Reason=(.*) \[[^\]\s]*@[^\]\s]*\]")
_REASON_ALONE = re.compile(r" Reason=(.*)$")


def parse_nodes(text: str) -> Dict[str, Node]:
    """{name: Node} from `scontrol show node --oneliner`. The reason is the
    one field whose value may hold blanks: it runs up to the user and time
    in brackets that Slurm adds to it."""
    nodes = {}
    for line in text.splitlines():
        name = re.match(r"NodeName=(\S+)", line)
        if name is None:
            continue
        state = re.search(r" State=(\S+)", line)
        reason = _REASON_SET_BY.search(line) or _REASON_ALONE.search(line)
        nodes[name.group(1)] = Node(name.group(1), state.group(1) if state else "",
                                    reason.group(1) if reason else "")
    return nodes


def _run(argv: List[str]) -> str:
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=TIMEOUT)
    except OSError as failure:
        raise ScontrolError("cannot run %s: %s" % (argv[0], failure.strerror or failure))
    except subprocess.TimeoutExpired:
        raise ScontrolError("%s did not answer within %d s" % (command_line(argv), TIMEOUT))
    if done.returncode != 0:
        message = " ".join(done.stderr.split()) or "status %d" % done.returncode
        raise ScontrolError("%s failed: %s" % (command_line(argv), message))
    return done.stdout


def node_states() -> Dict[str, Node]:
    """{name: Node} of every node that Slurm knows."""
    return parse_nodes(_run([SCONTROL, "show", "node", "--oneliner"]))


def command_line(argv: Sequence[str]) -> str:
    """argv as a line for a shell, a KEY=value argument quoted after its
    key (Reason="..."), as Slurm's documentation writes it."""
    words = []
    for word in argv:
        key, equals, value = word.partition("=")
        if re.fullmatch(r"[\w@%+,./:=-]+", word):
            words.append(word)
        elif equals and re.fullmatch(r"\w+", key) and not re.search(r'["$`\\!]', value):
            words.append('%s="%s"' % (key, value))
        else:
            words.append(shlex.quote(word))
    return " ".join(words)


@dataclass
class Plan:
    """What drain found and what it would do."""
    hosts: int                              # hosts of the latest check
    regressed: List[str]                    # regressed hosts
    max_percent: float
    commands: List[List[str]] = field(default_factory=list)
    notes: List[str] = field(default_factory=list)
    unknown: List[str] = field(default_factory=list)     # hosts that no node matches

    @property
    def capped(self) -> bool:
        return self.hosts > 0 and 100.0 * len(self.regressed) / self.hosts > self.max_percent

    def text(self, applying: bool) -> str:
        """The commands, one per line, and the rest as shell comments, so
        that a dry run's output is itself a script."""
        lines = ["# %d of %d host%s regressed (%.0f%%); the cap is %g%%"
                 % (len(self.regressed), self.hosts, "" if self.hosts == 1 else "s",
                    100.0 * len(self.regressed) / self.hosts if self.hosts else 0.0,
                    self.max_percent)]
        lines += ["# " + note for note in self.notes]
        if self.unknown:
            lines.append("# not Slurm nodes: " + ", ".join(self.unknown))
        if not applying:
            lines += [command_line(argv) for argv in self.commands]
            if self.commands:
                lines.append("# a dry run: nothing was changed; --apply runs the commands above")
        elif not self.commands:
            lines.append("# nothing to do")
        return "".join(line + "\n" for line in lines)


def reason(records: Iterable[HostPhase]) -> str:
    """The drain reason of a regressed host: its worst regressed phase."""
    def change(record: HostPhase) -> float:
        # No finite change: a rate of minus infinity, the worst there is.
        return -math.inf if record.change is None else record.change

    worst = min((record for record in records if record.status == REGRESSED), key=change)
    return "%s %s %+.1f%% against its own median (confirmed)" % (
        REASON_PREFIX, worst.kind.name, change(worst))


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


def plan(history: History, nodes: Mapping[str, Node], max_percent: float,
         resume: bool) -> Plan:
    """The Plan for a History against the nodes' states."""
    statuses = {host: history.status(host) for host in history.hosts}
    present = [host for host in history.hosts if statuses[host] != MISSING]
    regressed = [host for host in present if statuses[host] == REGRESSED]
    result = Plan(len(present), regressed, max_percent)

    # The worst status of the hosts that are one node, and their reason.
    by_node: Dict[str, str] = {}
    reasons: Dict[str, str] = {}       # "" for a node that did not regress
    shown: Dict[str, str] = {}          # the node, and its host where the names differ
    index = node_index(nodes)
    for host in history.hosts:
        name = node_of(host, nodes, history.aliases.get(host, ()), index)
        if name is None:
            if statuses[host] != MISSING:
                result.unknown.append(host)
            continue
        kept = by_node.get(name)
        if kept is None or STATUS_ORDER.index(statuses[host]) < STATUS_ORDER.index(kept):
            by_node[name] = statuses[host]
            shown[name] = name if host == name else "%s (%s)" % (name, host)
            reasons[name] = reason(history.by_host[host]) if statuses[host] == REGRESSED \
                else ""

    if result.capped:
        result.notes.append(
            "more than %g%% of the hosts regressed: a cause across the fleet is more likely "
            "than that many bad nodes; draining none" % max_percent)
    for host in regressed:
        if node_of(host, nodes, history.aliases.get(host, ()), index) is None:
            result.notes.append("%s regressed, but is no Slurm node" % host)
    for name, status in by_node.items():
        node = nodes[name]
        if status == REGRESSED:
            if node.set_aside and not node.ours:
                result.notes.append("%s regressed; left alone: %s by someone else (%s)"
                                    % (shown[name], node.state, node.reason or "no reason"))
            elif node.set_aside:
                result.notes.append("%s regressed; already drained: %s"
                                    % (shown[name], node.reason))
            elif not result.capped:
                result.commands.append([SCONTROL, "update", "NodeName=" + name, "State=DRAIN",
                                        "Reason=" + reasons[name]])
        elif resume and node.ours and node.set_aside:
            if status != OK:
                result.notes.append("%s stays drained: its latest check is %s"
                                    % (shown[name], status))
            elif node.flags & {"DOWN", "FAIL", "FAILING"}:
                result.notes.append("%s stays as it is: %s" % (shown[name], node.state))
            else:
                result.commands.append([SCONTROL, "update", "NodeName=" + name,
                                        "State=RESUME"])
        elif status != MISSING and node.set_aside and not node.ours:
            result.notes.append("%s is %s by someone else (%s)"
                                % (shown[name], node.state, node.reason or "no reason"))
    if resume:
        for name, node in nodes.items():
            if node.ours and node.set_aside and name not in by_node:
                result.notes.append("%s stays drained: no check of it" % name)
    return result


def apply(plan_: Plan, stream: TextIO) -> List[str]:
    """Runs the plan's commands, each printed as it runs; the failures'
    messages (the others are still run)."""
    failures = []
    for argv in plan_.commands:
        stream.write(command_line(argv) + "\n")
        stream.flush()
        try:
            _run(argv)
        except ScontrolError as failure:
            failures.append(str(failure))
    return failures
