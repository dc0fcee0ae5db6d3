"""The nodes that drain set aside, checked again and returned when well.

The weekly check runs on the nodes that can run a job, so a drained node
is never measured again by it and its latest check stays the one that
drained it. recheck closes the loop, for the nodes this tool drained and
only those, when the fleet's latest check did not measure them:

1. one maintenance reservation of the tool's own (slurm.RESERVATION) is
   made on them, so that no one else's job can land there;
2. each is resumed into it (read again first, and left drained when it
   changed since the plan);
3. the check command given runs there, with --reservation and --nodes
   added: the site's weekly check, on these nodes alone;
4. the inputs are read again and judged as history judges them: a node
   that is ok again is returned when the reservation goes; any other is
   drained again with the tool's reason, which keeps the day of its
   first drain;
5. the reservation is deleted.

Any error on the way (scontrol failing, the check failing or adding no
check of a node, an output that cannot be written) leaves every node it
resumed drained again with the tool's reason and deletes the reservation;
when even that fails, the reservation stays, so that no job lands on a
node that was not judged, and the output says so.
"""

import datetime
import getpass
import os
import subprocess
from dataclasses import dataclass, field
from typing import Callable, Dict, List, Mapping, Optional, Sequence, Tuple

from . import drain, slurm
from .history import OK, REGRESSED, History
from .paths import shown_text
from .slurm import Node

BUSY = {"MIXED", "ALLOCATED", "COMPLETING"}


class RecheckError(Exception):
    """A step of the re-check failed: nothing further is done."""


def decide(node: Node, measured_in_latest: bool) -> Tuple[bool, str]:
    """Whether recheck takes a node, and what it says of one drained by
    this tool that it does not take ("" for a node that is not its own)."""
    if not (node.drained and node.ours):
        return False, ""
    why = slurm.left_alone(node)
    if why is not None:
        return False, "stays drained: " + why
    if node.flags & BUSY:
        return False, "stays drained: still running jobs; re-checked once idle"
    if measured_in_latest:
        return False, "stays drained: measured in the fleet's latest check"
    return True, ""


@dataclass
class Candidate:
    node: str
    host: str
    seen: Node                  # the node as the plan read it
    since: datetime.date        # the day of its first drain
    runs: int                   # how many runs of its host the inputs held

    @property
    def shown(self) -> str:
        return drain.shown_node(self.node, self.host)


@dataclass
class Plan:
    candidates: List[Candidate]
    check: List[str]
    user: str
    notes: List[str] = field(default_factory=list)       # escaped

    def check_command(self, nodes: Sequence[str]) -> List[str]:
        return self.check + ["--reservation", slurm.RESERVATION, "--nodes", ",".join(nodes)]

    def text(self, applying: bool) -> str:
        lines = ["# %d node%s drained by vellastron-report to re-check%s"
                 % (len(self.candidates), "" if len(self.candidates) == 1 else "s",
                    ": " + ", ".join(candidate.shown for candidate in self.candidates)
                    if self.candidates else "")]
        lines += ["# " + note for note in self.notes]
        if not applying and self.candidates:
            names = [candidate.node for candidate in self.candidates]
            lines.append(shown_text(slurm.command_line(slurm.reserve_command(names,
                                                                             self.user))))
            lines += [shown_text(slurm.command_line(slurm.resume_command(name)))
                      for name in names]
            lines.append(shown_text(slurm.command_line(self.check_command(names))))
            for candidate in self.candidates:
                lines.append("# %s is drained again unless its check is ok again:"
                             % candidate.shown)
                lines.append(shown_text(slurm.command_line(slurm.drain_command(
                    candidate.node, candidate.seen.reason))))
            lines.append(shown_text(slurm.command_line(slurm.unreserve_command())))
            lines.append("# a dry run: nothing was changed; --apply runs the commands above, "
                         "the drains only for the nodes whose check is not ok")
        return "".join(line + "\n" for line in lines)


def _host_runs(history: History, host: str) -> int:
    return max(record.runs for record in history.by_host[host])


def plan(history: History, nodes: Mapping[str, Node],
         reservations: Sequence[slurm.Reservation], check: List[str],
         user: Optional[str] = None) -> Plan:
    """The Plan: the nodes this tool drained that the fleet's latest check
    did not measure. A reservation of the tool's that is there already is
    a re-check under way or one that stopped: RecheckError."""
    left = [reservation for reservation in reservations if reservation.ours]
    if left:
        raise RecheckError(
            "reservation %s is there already (nodes %s): another re-check runs, or one "
            "stopped; when none runs, drain its nodes and delete it (scontrol delete "
            "ReservationName=%s)" % (slurm.RESERVATION, shown_text(",".join(left[0].nodes)),
                                     slurm.RESERVATION))
    result = Plan([], check, user or current_user())
    fleet, _ = drain.fleet_nodes(history, nodes)
    for name, node in sorted(nodes.items()):
        entry = fleet.get(name)
        if not (node.drained and node.ours):
            continue
        if entry is None:
            result.notes.append("node %s stays drained: no check of it among the inputs"
                                % shown_text(name))
            continue
        last = history.by_host[entry.host][0].last_check
        measured = last is not None and history.latest_day is not None \
            and last >= history.latest_day
        taken, note = decide(node, measured)
        shown = drain.shown_node(name, entry.host)
        if not taken:
            result.notes.append("%s %s" % (shown, shown_text(note)))
            continue
        since = node.drained_since or last or datetime.date.today()
        result.candidates.append(Candidate(name, entry.host, node, since,
                                           _host_runs(history, entry.host)))
    return result


def current_user() -> str:
    """The user this runs as, who may use the reservation."""
    try:
        import pwd
        return pwd.getpwuid(os.geteuid()).pw_name
    except (ImportError, KeyError, AttributeError):
        return getpass.getuser()


@dataclass
class Outcome:
    returned: List[str] = field(default_factory=list)     # nodes ok again
    drained: List[str] = field(default_factory=list)      # drained again: not ok


class _Run:
    """One re-check under way: what it changed, so that a failure can put
    it back."""

    def __init__(self, plan_: Plan, say: Callable[[str], None]) -> None:
        self.plan = plan_
        self.say = say
        self.reserved = False
        self.resumed: Dict[str, Candidate] = {}
        self.reasons: Dict[str, str] = {}     # the reason each is drained again with
        self.settled: List[str] = []          # drained again, or returned

    def command(self, argv: List[str], answer: str = "") -> None:
        self.say(shown_text(slurm.command_line(argv)))
        slurm.change(argv, answer)

    def show(self, candidate: Candidate) -> Node:
        node = slurm.read_node(candidate.node)
        self.say("# %s now: %s" % (candidate.shown, shown_text(node.shown)))
        return node

    def reserve_and_resume(self) -> None:
        names = [candidate.node for candidate in self.plan.candidates]
        self.command(slurm.reserve_command(names, self.plan.user),
                     "Reservation created: " + slurm.RESERVATION)
        self.reserved = True
        for candidate in self.plan.candidates:
            now = slurm.read_node(candidate.node)
            # In the reservation just made, a node may show it.
            if not now.same_as(candidate.seen, ignoring=slurm.RESERVED):
                self.say("# %s changed since the plan, now %s: left alone"
                         % (candidate.shown, shown_text(now.shown)))
                continue
            self.resumed[candidate.node] = candidate
            self.reasons[candidate.node] = candidate.seen.reason
            self.command(slurm.resume_command(candidate.node))
            self.show(candidate)

    def run_check(self) -> None:
        argv = self.plan.check_command(list(self.resumed))
        self.say(shown_text(slurm.command_line(argv)))
        try:
            process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                       text=True, errors="backslashreplace")
        except OSError as failure:
            raise RecheckError("cannot run %s: %s" % (shown_text(argv[0]),
                                                      failure.strerror or failure))
        # The check's lines, as comments; once they cannot be written, the
        # rest is read and dropped, and the failure comes after the check.
        broken: Optional[Exception] = None
        assert process.stdout is not None
        with process.stdout:
            for line in process.stdout:
                if broken is None:
                    try:
                        self.say("# " + shown_text(line.rstrip("\n")))
                    except Exception as failure:
                        broken = failure
        status = process.wait()
        if broken is not None:
            raise broken
        if status != 0:
            raise RecheckError("the check ended with status %d: the nodes stay drained"
                               % status)

    def judge(self, history: History) -> Outcome:
        nodes = {name: candidate.seen for name, candidate in self.resumed.items()}
        fleet, _ = drain.fleet_nodes(history, nodes)
        outcome = Outcome()
        for name, candidate in self.resumed.items():
            entry = fleet.get(name)
            if entry is None or _host_runs(history, entry.host) <= candidate.runs:
                raise RecheckError("no new check of %s among the inputs after the check: "
                                   "did it write into a folder that is not one of them?"
                                   % candidate.shown)
            if entry.status == OK:
                outcome.returned.append(name)
                continue
            outcome.drained.append(name)
            if entry.status == REGRESSED:
                self.reasons[name] = drain.reason(history.by_host[entry.host],
                                                  candidate.since)
        return outcome

    def settle(self, outcome: Outcome) -> None:
        for name in outcome.returned:
            self.say("# %s is ok again: returned" % self.resumed[name].shown)
        for name in outcome.drained:
            self.drain_again(name)
        self.unreserve()

    def drain_again(self, name: str) -> None:
        candidate = self.resumed[name]
        node = slurm.read_node(name)
        if node.reason and not node.ours:
            # Someone set it aside meanwhile: theirs now.
            self.say("# %s is %s: left alone" % (candidate.shown, shown_text(node.shown)))
        else:
            self.command(slurm.drain_command(name, self.reasons[name]))
            self.show(candidate)
        self.settled.append(name)

    def unreserve(self) -> None:
        self.command(slurm.unreserve_command())
        self.reserved = False
        for candidate in self.resumed.values():
            self.show(candidate)

    def put_back(self, failure: Exception) -> List[str]:
        """After a failure: every node it resumed and did not settle drained
        again, then the reservation deleted, each step tried whether the
        output still works or not. The messages of what could not be done."""
        say = self.say

        def careful(line: str) -> None:
            nonlocal say
            try:
                say(line)
            except Exception:
                say = _silent
        self.say = careful
        if self.reserved:
            self.say("# the re-check stopped: %s; the nodes it resumed are drained again"
                     % shown_text(str(failure)))
        failures = []
        for name in self.resumed:
            if name not in self.settled:
                try:
                    self.drain_again(name)
                except slurm.ScontrolError as error:
                    failures.append(str(error))
        if self.reserved and failures:
            failures.append("reservation %s kept, so that no job lands on a node that is not "
                            "drained again: drain its nodes and delete it" % slurm.RESERVATION)
        elif self.reserved:
            try:
                self.unreserve()
            except slurm.ScontrolError as error:
                failures.append(str(error))
        return failures


def _silent(_line: str) -> None:
    pass


def apply(plan_: Plan, judge: Callable[[], History], say: Callable[[str], None]) -> Outcome:
    """Runs the re-check of plan_; judge reads the inputs again and judges
    them. On any failure everything it resumed is put back (drained with the
    tool's reason, the reservation deleted) and the failure raised, with
    what could not be put back added to its message."""
    if not plan_.candidates:
        return Outcome()
    run = _Run(plan_, say)
    try:
        run.reserve_and_resume()
        if not run.resumed:
            run.unreserve()
            return Outcome()
        run.run_check()
        outcome = run.judge(judge())
        run.settle(outcome)
        return outcome
    except Exception as failure:
        left = run.put_back(failure)
        if left:
            failure.args = ("%s; %s" % (failure, "; ".join(left)),)
        raise
