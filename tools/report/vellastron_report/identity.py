"""Which host names are one host.

MPI gives a host's processor name as the machine reports it, and one machine
can report itself in several spellings: node07, NODE07 (Windows gives
names in capitals), node07. (a fully qualified name ends in a dot) and
node07.cluster.example.org. Case and a trailing dot never tell two machines
apart. A name and its first label are one host too, unless two different
fully qualified names share that first label (node07.a.example.org and
node07.b.example.org): then every spelling stays a host of its own, since the
short name could be either, and the fleet says so.

A host is shown under the spelling it reported most often (the newest on a
tie), so that its name in every output stays the one the site knows it by.
An address (10.0.0.7) is a name of one label: its dots are not a domain.
"""

from dataclasses import dataclass, field
from typing import Dict, Iterable, List, Optional, Tuple


def full_name(name: str) -> str:
    """The name as it compares: in lower case, without a trailing dot."""
    stripped = name.rstrip(".")
    return (stripped or name).lower()


def _is_address(name: str) -> bool:
    labels = name.split(".")
    return len(labels) == 4 and all(label.isdigit() and len(label) <= 3 for label in labels)


def first_label(name: str) -> str:
    """The short name of a name as it compares; the whole name for an address
    or a name of one label."""
    full = full_name(name)
    if _is_address(full) or "." not in full.strip("."):
        return full
    return full.split(".", 1)[0] or full


@dataclass
class Identities:
    """The hosts of a fleet: each spelling seen, the host it is."""
    shown: Dict[str, str] = field(default_factory=dict)          # spelling -> host's name
    spellings: Dict[str, List[str]] = field(default_factory=dict)  # host -> its spellings
    # (short name, the fully qualified names that share it): kept apart
    ambiguous: List[Tuple[str, List[str]]] = field(default_factory=list)

    def host(self, name: str) -> str:
        """The host a spelling stands for; a name never seen stands for itself."""
        return self.shown.get(name, name)

    def aliases(self, host: str) -> List[str]:
        """The other spellings under which host was reported."""
        return [name for name in self.spellings.get(host, []) if name != host]

    def notes(self) -> List[str]:
        """One line for each short name that is not one host."""
        return ["%s share the name %s: kept apart" % (" and ".join(names), short)
                for short, names in self.ambiguous]


def identify(counted: Iterable[Tuple[str, int]]) -> Identities:
    """The Identities of (spelling, how often it was reported) pairs, given
    oldest first, so that the newest spelling wins a tie."""
    order: Dict[str, int] = {}
    counts: Dict[str, int] = {}
    for position, (name, count) in enumerate(counted):
        counts[name] = counts.get(name, 0) + count
        order[name] = position
    groups: Dict[str, List[str]] = {}
    for name in counts:
        groups.setdefault(first_label(name), []).append(name)
    found = Identities()
    for short, names in sorted(groups.items()):
        qualified = sorted({full_name(name) for name in names} - {short})
        if len(qualified) > 1:
            found.ambiguous.append((short, qualified))
            members: Dict[str, List[str]] = {}
            for name in names:
                members.setdefault(full_name(name), []).append(name)
            parts = list(members.values())
        else:
            parts = [names]
        for part in parts:
            chosen = max(part, key=lambda name: (counts[name], order[name]))
            spellings = sorted(part, key=lambda name: order[name])
            found.spellings[chosen] = spellings
            for name in part:
                found.shown[name] = chosen
    return found


def same_host(name: str, other: str, identities: Optional[Identities] = None) -> bool:
    """Whether two names are one host, by the rule above; identities, where
    given, says which short names are shared."""
    if full_name(name) == full_name(other):
        return True
    if first_label(name) != first_label(other):
        return False
    shared = {short for short, _ in identities.ambiguous} if identities else set()
    # Two different qualified names are two hosts; a short name is either.
    return first_label(name) not in shared and (
        full_name(name) == first_label(name) or full_name(other) == first_label(other))
