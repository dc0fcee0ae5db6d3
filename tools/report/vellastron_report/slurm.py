"""Slurm as drain and recheck see it and change it, through scontrol, and
the rule of which nodes they may touch.

The nodes come from `scontrol show node --oneliner`, the reservations from
`scontrol show reservation --oneliner`; a change is an `scontrol` command.
An answer that is not what these commands print (a line without a node's
name or state, a node asked for that does not come back, an update that
says something) is taken as a failure: nothing further is changed on it.

Which nodes the tool may touch. It owns the drains whose reason starts with
REASON_PREFIX and the reservations named RESERVATION; everything else is
someone else's. A node is left as it is, whatever its verdict, when it is
down, not responding, failing, powered down or powering up or down, rebooting
or with a reboot pending, in a reservation (someone else's, or a re-check
under way), drained by someone else, or in a state this module does not
know (left_alone names which). Slurm has no update that holds only if the
node is still as it was read: each node is read again right before its
update, and the window left is the time of one scontrol call.
"""

import datetime
import re
import shlex
import subprocess
from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Sequence, Set

REASON_PREFIX = "vellastron:"
RESERVATION = "vellastron-recheck"
SCONTROL = "scontrol"
TIMEOUT = 60

# The base states in which a node can take a change: it runs jobs or can.
IN_SERVICE = {"IDLE", "MIXED", "ALLOCATED"}
# Flags that say nothing against a change.
HARMLESS = {"DRAIN", "COMPLETING", "PLANNED", "CLOUD", "DYNAMIC_NORM"}
RESERVED = {"RESERVED", "MAINTENANCE", "MAINT"}
# Why a node is left alone, by flag, in the order they are told.
HANDS_OFF = (
    ({"DOWN"}, "down"),
    ({"NOT_RESPONDING"}, "not responding"),
    ({"FAIL", "FAILING"}, "failing"),
    ({"POWERED_DOWN", "POWERING_DOWN", "POWER_DOWN"}, "powered down"),
    ({"POWERING_UP"}, "powering up"),
    ({"REBOOT_ISSUED"}, "rebooting"),
    ({"REBOOT_REQUESTED", "REBOOT"}, "with a reboot pending"),
)
KNOWN = IN_SERVICE | HARMLESS | RESERVED | {flag for flags, _ in HANDS_OFF for flag in flags}


class ScontrolError(Exception):
    """scontrol failed, did not answer in time, or answered in a way that is
    not understood."""


@dataclass
class Node:
    name: str
    state: str                  # as scontrol gives it, e.g. IDLE+DRAIN
    reason: str = ""            # "" when none
    reason_set: Optional[datetime.datetime] = None    # when Slurm says it was set
    reservations: List[str] = field(default_factory=list)  # the active ones holding it

    @property
    def flags(self) -> Set[str]:
        """The base state and the flags, each a word: an asterisk (not
        responding, in older Slurm) is NOT_RESPONDING, and sinfo's DRAINED
        and DRAINING are DRAIN."""
        words = set()
        for word in self.state.split("+"):
            if word.endswith("*"):
                words.add("NOT_RESPONDING")
                word = word.rstrip("*")
            words.add("DRAIN" if word in ("DRAINED", "DRAINING") else word)
        return words - {""}

    @property
    def drained(self) -> bool:
        return "DRAIN" in self.flags

    @property
    def ours(self) -> bool:
        """Drained by this tool: its reason has the prefix."""
        return self.reason.startswith(REASON_PREFIX)

    @property
    def drained_since(self) -> Optional[datetime.date]:
        """When this tool first drained it: the day its reason gives, else
        the day Slurm says the reason was set."""
        if not self.ours:
            return None
        found = re.search(r"drained since (\d{4}-\d{2}-\d{2})", self.reason)
        if found:
            try:
                return datetime.date.fromisoformat(found.group(1))
            except ValueError:
                pass
        return self.reason_set.date() if self.reason_set else None

    @property
    def shown(self) -> str:
        """Its state, and its reason in brackets where it has one."""
        return "%s (%s)" % (self.state, self.reason) if self.reason else self.state

    def same_as(self, other: "Node", ignoring: Iterable[str] = ()) -> bool:
        """Whether other is this node as the rule sees it: the same reason
        and the same flags, a node's coming and going between idle, mixed
        and allocated aside, and the flags ignoring names."""
        aside = IN_SERVICE | {"COMPLETING", "PLANNED"} | set(ignoring)
        return self.reason == other.reason and self.flags - aside == other.flags - aside


def left_alone(node: Node) -> Optional[str]:
    """Why node must not be touched, or None."""
    flags = node.flags
    for kinds, why in HANDS_OFF:
        if flags & kinds:
            return why
    others = [name for name in node.reservations if not reservation_is_ours(name)]
    if others:
        return "in reservation %s, not this tool's" % ", ".join(others)
    if node.reservations:
        return "in reservation %s: a re-check under way" % RESERVATION
    if flags & RESERVED:
        return "in a reservation"
    if node.drained and not node.ours:
        return "drained by someone else (%s)" % (node.reason or "no reason")
    unknown = sorted(flags - KNOWN)
    if unknown or not flags & IN_SERVICE:
        return "in a state this tool does not act on (%s)" % node.state
    return None


def reservation_is_ours(name: str) -> bool:
    return name == RESERVATION


@dataclass
class Reservation:
    name: str
    nodes: List[str]
    state: str                          # ACTIVE or INACTIVE
    start: Optional[datetime.datetime]

    @property
    def ours(self) -> bool:
        return reservation_is_ours(self.name)


# --- reading scontrol's answers ------------------------------------------------

# Slurm ends a reason with the user and time that set it: [root@2026-12-12T22:12:13].
_REASON_SET_BY = re.compile(r" Reason=(.*) \[[^\]\s]*@([^\]\s]*)\]$")
_REASON_ALONE = re.compile(r" Reason=(.*)$")


def _moment(text: str) -> Optional[datetime.datetime]:
    try:
        return datetime.datetime.fromisoformat(text)
    except ValueError:
        return None


def parse_nodes(text: str) -> Dict[str, Node]:
    """{name: Node} from `scontrol show node --oneliner`. The reason is the
    last field and the one whose value may hold blanks: it runs to the end
    of the line, less the user and time in brackets that Slurm adds to it.
    A line that is not a node with a state is not understood."""
    nodes = {}
    for line in text.splitlines():
        if not line.strip():
            continue
        name = re.match(r"NodeName=(\S+)", line)
        # The first State= is the node's: a reason may hold another.
        state = re.search(r" State=(\S+)", line)
        if name is None or state is None:
            raise ScontrolError("scontrol show node answered a line that is not a node "
                                "with its state: %s" % line[:200])
        reason_set = None
        set_by = _REASON_SET_BY.search(line)
        if set_by:
            reason, reason_set = set_by.group(1), _moment(set_by.group(2))
        else:
            alone = _REASON_ALONE.search(line)
            reason = alone.group(1) if alone else ""
        nodes[name.group(1)] = Node(name.group(1), state.group(1), reason, reason_set)
    return nodes


def expand_hostlist(text: str) -> List[str]:
    """The names of a Slurm host list: n[1-3,7],gpu[01-02]-a is n1, n2, n3,
    n7, gpu01-a and gpu02-a (a range keeps its leading zeros)."""
    if text in ("", "(null)"):
        return []
    parts, depth, start = [], 0, 0
    for position, character in enumerate(text):
        depth += {"[": 1, "]": -1}.get(character, 0)
        if character == "," and depth == 0:
            parts.append(text[start:position])
            start = position + 1
    parts.append(text[start:])
    names: List[str] = []
    for part in parts:
        names += _expand_one(part)
    return names


def _expand_one(text: str) -> List[str]:
    found = re.search(r"\[([^\[\]]*)\]", text)
    if found is None:
        return [text] if text else []
    head, tail = text[:found.start()], text[found.end():]
    names = []
    for item in found.group(1).split(","):
        low, dash, high = item.partition("-")
        if not low.isdigit() or (dash and not high.isdigit()):
            raise ScontrolError("a host list that is not understood: %s" % text)
        for number in range(int(low), int(high if dash else low) + 1):
            names += _expand_one("%s%0*d%s" % (head, len(low), number, tail))
    return names


def parse_reservations(text: str) -> List[Reservation]:
    """The reservations of `scontrol show reservation --oneliner`."""
    found = []
    for line in text.splitlines():
        if not line.strip() or line.strip() == "No reservations in the system":
            continue
        fields = dict(re.findall(r"(\w+)=(\S*)", line))
        if not line.startswith("ReservationName=") or "State" not in fields:
            raise ScontrolError("scontrol show reservation answered a line that is not a "
                                "reservation: %s" % line[:200])
        found.append(Reservation(fields["ReservationName"],
                                 expand_hostlist(fields.get("Nodes", "")),
                                 fields["State"], _moment(fields.get("StartTime", ""))))
    return found


# --- running scontrol --------------------------------------------------------------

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


def run(argv: List[str]) -> str:
    """scontrol's standard output for argv; ScontrolError when it cannot be
    run, fails or does not answer within TIMEOUT seconds."""
    try:
        done = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              errors="backslashreplace", timeout=TIMEOUT)
    except OSError as failure:
        raise ScontrolError("cannot run %s: %s" % (argv[0], failure.strerror or failure))
    except subprocess.TimeoutExpired:
        raise ScontrolError("%s did not answer within %g s" % (command_line(argv), TIMEOUT))
    if done.returncode != 0:
        message = " ".join(done.stderr.split()) or "status %d" % done.returncode
        raise ScontrolError("%s failed: %s" % (command_line(argv), message))
    return done.stdout


def read_nodes() -> Dict[str, Node]:
    """{name: Node} of every node that Slurm knows, each with the active
    reservations that hold it."""
    nodes = parse_nodes(run([SCONTROL, "show", "node", "--oneliner"]))
    for reservation in read_reservations():
        if reservation.state != "ACTIVE":
            continue
        for name in reservation.nodes:
            if name in nodes:
                nodes[name].reservations.append(reservation.name)
    return nodes


def read_reservations() -> List[Reservation]:
    return parse_reservations(run([SCONTROL, "show", "reservation", "--oneliner"]))


def read_node(name: str) -> Node:
    """One node as Slurm shows it now."""
    nodes = parse_nodes(run([SCONTROL, "show", "node", name, "--oneliner"]))
    if list(nodes) != [name]:
        raise ScontrolError("scontrol show node %s answered %s" % (
            name, ", ".join(nodes) if nodes else "no node"))
    return nodes[name]


def change(argv: List[str], answer: str = "") -> None:
    """Runs an scontrol command that changes something; one that prints
    anything but answer (a line it is known to print) is not understood."""
    said = run(argv).strip()
    if said != answer:
        raise ScontrolError("%s answered %r, not %r" % (command_line(argv), said[:200], answer))


def drain_command(node: str, reason: str) -> List[str]:
    return [SCONTROL, "update", "NodeName=" + node, "State=DRAIN", "Reason=" + reason]


def resume_command(node: str) -> List[str]:
    return [SCONTROL, "update", "NodeName=" + node, "State=RESUME"]


def reserve_command(nodes: Iterable[str], user: str) -> List[str]:
    """A maintenance reservation of nodes for user, from now until it is
    deleted: no one else's job can land there, and one that is left behind
    by a re-check that stopped keeps its nodes out of service."""
    return [SCONTROL, "create", "reservation", "ReservationName=" + RESERVATION,
            "Nodes=" + ",".join(nodes), "StartTime=now", "Duration=UNLIMITED",
            "Users=" + user, "Flags=MAINT,IGNORE_JOBS"]


def unreserve_command() -> List[str]:
    return [SCONTROL, "delete", "ReservationName=" + RESERVATION]
