"""drain and recheck where a real Slurm is not needed or cannot be made to
fail: the rule of which node states are touched for each verdict, Slurm's
answers read, and scontrol failing, answering what is not understood or
refusing a change, against a stand-in scontrol on PATH that keeps its
nodes and reservations in a file, logs the commands it is given and
refuses those it is told to (tests/slurm/ runs both commands against a
real cluster). The fleet is test_prometheus.py's: node-02 regressed,
node-00 (the root), node-01, node-03 and node-04 ok; for recheck, a week
after it without node-02, and node-02's own check."""

import datetime
import json
import os
import shutil
import sys
import textwrap

import pytest

import model_fleets
from conftest import report
from test_fleet import root_clock, run_settings
from test_prometheus import WEEKS, make_weeks, sample_lines
from vellastron_report import drain, history, inputs, recheck, slurm
from vellastron_report.drain import DRAIN, RESUME
from vellastron_report.slurm import Node

OURS = ("vellastron: low speed -30.0% against its own median (confirmed); "
        "drained since 2024-12-03")
THEIRS = "memory replaced"


# --- the rule: which states are touched, for each verdict ----------------------------

# A node's state, reason and active reservations, and what drain does when
# its host regressed, what drain --resume does when it is ok again, and
# what recheck does with it ("re-check", or what it says).
STATES = [
    ("IDLE", "", [], DRAIN, "", ""),
    ("MIXED", "", [], DRAIN, "", ""),
    ("ALLOCATED+COMPLETING", "", [], DRAIN, "", ""),
    ("IDLE+DRAIN", OURS, [], "regressed; already drained: " + OURS, RESUME, "re-check"),
    ("MIXED+DRAIN", OURS, [], "regressed; already drained: " + OURS, RESUME,
     "stays drained: still running jobs; re-checked once idle"),
    ("IDLE+DRAIN", THEIRS, [], "regressed; left alone: drained by someone else (%s)" % THEIRS,
     "drained by someone else (%s)" % THEIRS, ""),
    # A reason that only looks like this tool's, with blanks, brackets and "=".
    ("IDLE+DRAIN", "vellastron cable X=1 [rack 7]", [],
     "regressed; left alone: drained by someone else (vellastron cable X=1 [rack 7])",
     "drained by someone else (vellastron cable X=1 [rack 7])", ""),
    ("DOWN+DRAIN", OURS, [], "regressed; left alone: down", "stays drained: down",
     "stays drained: down"),
    ("DOWN", "Not responding", [], "regressed; left alone: down", "down", ""),
    ("IDLE+NOT_RESPONDING", "", [], "regressed; left alone: not responding",
     "not responding", ""),
    ("IDLE+DRAIN+NOT_RESPONDING", OURS, [], "regressed; left alone: not responding",
     "stays drained: not responding", "stays drained: not responding"),
    ("IDLE*+DRAIN", OURS, [], "regressed; left alone: not responding",
     "stays drained: not responding", "stays drained: not responding"),
    ("IDLE+FAIL", THEIRS, [], "regressed; left alone: failing", "failing", ""),
    ("MIXED+FAIL", OURS, [], "regressed; left alone: failing", "failing", ""),
    ("IDLE+POWERED_DOWN", "", [], "regressed; left alone: powered down", "powered down", ""),
    ("IDLE+POWERING_DOWN", "", [], "regressed; left alone: powered down", "powered down", ""),
    ("IDLE+POWERING_UP", "", [], "regressed; left alone: powering up", "powering up", ""),
    ("IDLE+REBOOT_REQUESTED", "", [], "regressed; left alone: with a reboot pending",
     "with a reboot pending", ""),
    ("IDLE+DRAIN+REBOOT_ISSUED", OURS, [], "regressed; left alone: rebooting",
     "stays drained: rebooting", "stays drained: rebooting"),
    ("IDLE+MAINTENANCE+RESERVED", "", ["kernel-update"],
     "regressed; left alone: in reservation kernel-update, not this tool's",
     "in reservation kernel-update, not this tool's", ""),
    ("IDLE+DRAIN", OURS, ["kernel-update"],
     "regressed; left alone: in reservation kernel-update, not this tool's",
     "stays drained: in reservation kernel-update, not this tool's",
     "stays drained: in reservation kernel-update, not this tool's"),
    ("IDLE+MAINTENANCE+RESERVED", "", ["vellastron-recheck"],
     "regressed; left alone: in reservation vellastron-recheck: a re-check under way",
     "in reservation vellastron-recheck: a re-check under way", ""),
    # One node read again shows its flags, not the reservation's name.
    ("IDLE+RESERVED", "", [], "regressed; left alone: in a reservation",
     "in a reservation", ""),
    ("FUTURE", "", [], "regressed; left alone: in a state this tool does not act on (FUTURE)",
     "in a state this tool does not act on (FUTURE)", ""),
    ("IDLE+BLOCKED", "", [],
     "regressed; left alone: in a state this tool does not act on (IDLE+BLOCKED)",
     "in a state this tool does not act on (IDLE+BLOCKED)", ""),
]


@pytest.mark.parametrize("state, reason, reservations, regressed, resumed, rechecked", STATES,
                         ids=["%s %s %s" % (row[0], "ours" if row[1] == OURS else row[1][:10],
                                            ",".join(row[2])) for row in STATES])
def test_the_state_rule(state, reason, reservations, regressed, resumed, rechecked):
    node = Node("n1", state, reason, reservations=list(reservations))
    action, note = drain.decide(node, "regressed")
    assert (action or note) == regressed
    action, note = drain.decide(node, "ok", resume=True)
    assert (action or note) == resumed
    taken, note = recheck.decide(node, measured_in_latest=False)
    assert ("re-check" if taken else note) == rechecked


@pytest.mark.parametrize("status, drained, resumed", [
    ("regressed", "regressed; already drained: " + OURS, "regressed; already drained: " + OURS),
    ("suspect", "", "stays drained: its latest check is suspect"),
    ("ok", "", RESUME),
    ("new", "", "stays drained: its latest check is new"),
    ("missing", "", "stays drained: its latest check is missing"),
])
def test_each_verdict_on_a_node_that_drain_set_aside(status, drained, resumed):
    node = Node("n1", "IDLE+DRAIN", OURS)
    assert "".join(drain.decide(node, status)) == drained
    assert "".join(drain.decide(node, status, resume=True)) == resumed
    # Only the latest check decides whether recheck takes it.
    assert recheck.decide(node, measured_in_latest=True) == (
        False, "stays drained: measured in the fleet's latest check")


# The plan of the fleet of every status (model_fleets), each host a Slurm
# node of its name but the root; a node's state as the case gives it, IDLE
# otherwise.
DRAIN_REG = ('scontrol update NodeName=node-reg State=DRAIN Reason="vellastron: allocation power '
             '-29.9% against its own median (confirmed); drained since 2025-04-21"')
PLANS = [
    ({}, 1, [DRAIN_REG]),
    ({"node-reg": ("IDLE+DRAIN", "memory replaced")}, 1,
     ["# node node-reg regressed; left alone: drained by someone else (memory replaced)"]),
    # The missing node counts in no cap; one regressed of nine is within 10%
    # only with --max-nodes 1.
    ({}, 0, ["# beyond the cap, none is drained: a cause across the fleet is more likely; "
             "see class events", "# would have drained: node node-reg"]),
    ({"node-reg": ("DOWN", "")}, 1, ["# node node-reg regressed; left alone: down"]),
]


@pytest.mark.parametrize("states, max_nodes, lines", PLANS,
                         ids=["drained", "an operator's", "capped", "down"])
def test_the_plan_of_a_fleet(states, max_nodes, lines):
    names = ["node-%02d" % index for index in range(1, 7)] + [
        "node-reg", "node-sus", "node-gone", "node-new"]
    nodes = {name: Node(name, *states.get(name, ("IDLE", ""))) for name in names}
    plan = drain.plan(model_fleets.built(model_fleets.every_status()), nodes, 10.0, max_nodes,
                      resume=False)
    text = plan.text(applying=False).splitlines()
    assert text[0] == ("# 1 of 9 Slurm nodes regressed (11%%); the cap is %d (the larger of "
                       "--max-nodes %d and 10%% of them)" % (max(max_nodes, 0), max_nodes))
    assert "# not Slurm nodes: root" in text
    assert [line for line in text if line not in ("# not Slurm nodes: root", text[0])
            and line != "# a dry run: nothing was changed; --apply runs the commands above"] \
        == lines
    assert [change.node for change in plan.changes] == (["node-reg"] if DRAIN_REG in lines
                                                        else [])


def test_a_node_that_changed_only_between_idle_and_busy_is_the_same():
    planned = Node("n1", "IDLE", "")
    assert planned.same_as(Node("n1", "ALLOCATED+COMPLETING", ""))
    for changed in (Node("n1", "IDLE+DRAIN", THEIRS), Node("n1", "IDLE+NOT_RESPONDING", ""),
                    Node("n1", "IDLE+RESERVED", ""), Node("n1", "IDLE", "x")):
        assert not planned.same_as(changed)


# --- Slurm's answers -----------------------------------------------------------------

def test_nodes_are_read_with_reasons_that_hold_anything():
    text = (
        "NodeName=n1 Arch=x86_64 OS=Linux 6.1.0 #1 SMP State=IDLE+DRAIN ThreadsPerCore=1 "
        "Partitions=batch Reason=a b [c] Reason=x State=RESUME [root@2026-12-13T06:57:27]\n"
        "NodeName=n2 State=IDLE* ThreadsPerCore=1\n"
        "NodeName=n3 State=DOWN+DRAIN Reason=" + OURS + " [slurm@2024-12-04T06:00:00]\n"
        "\n")
    nodes = slurm.parse_nodes(text)
    assert [(node.name, node.state, node.reason) for node in nodes.values()] == [
        ("n1", "IDLE+DRAIN", "a b [c] Reason=x State=RESUME"), ("n2", "IDLE*", ""),
        ("n3", "DOWN+DRAIN", OURS)]
    assert nodes["n1"].reason_set == datetime.datetime(2026, 12, 13, 6, 57, 27)
    assert nodes["n2"].flags == {"IDLE", "NOT_RESPONDING"}
    # The day of the first drain is the reason's own, not when it was set.
    assert nodes["n3"].drained_since == datetime.date(2024, 12, 3)
    for garbage in ("Slurm is down for maintenance\n", "NodeName=n1 Arch=x86_64\n"):
        with pytest.raises(slurm.ScontrolError, match="not a node with its state"):
            slurm.parse_nodes(garbage)


@pytest.mark.parametrize("hostlist, names", [
    ("n[1-3,7]", ["n1", "n2", "n3", "n7"]),
    ("gpu[08-10]-a,login", ["gpu08-a", "gpu09-a", "gpu10-a", "login"]),
    ("rack[1-2]-n[1-2]", ["rack1-n1", "rack1-n2", "rack2-n1", "rack2-n2"]),
    ("(null)", []),
])
def test_host_lists_are_expanded(hostlist, names):
    assert slurm.expand_hostlist(hostlist) == names


def test_reservations_are_read_and_nonsense_is_not():
    text = ("ReservationName=vellastron-recheck StartTime=2026-12-13T06:50:55 Nodes=n[1,3] "
            "NodeCnt=2 Flags=MAINT,IGNORE_JOBS,SPEC_NODES State=ACTIVE BurstBuffer=(null)\n"
            "ReservationName=licences StartTime=2026-12-14T00:00:00 Nodes=(null) "
            "State=INACTIVE\n")
    found = slurm.parse_reservations(text)
    assert [(r.name, r.nodes, r.state, r.ours) for r in found] == [
        ("vellastron-recheck", ["n1", "n3"], "ACTIVE", True),
        ("licences", [], "INACTIVE", False)]
    assert slurm.parse_reservations("No reservations in the system\n") == []
    with pytest.raises(slurm.ScontrolError):
        slurm.parse_reservations("Nodes=n1 State=ACTIVE\n")
    with pytest.raises(slurm.ScontrolError):
        slurm.parse_reservations("ReservationName=x Nodes=n[a-b] State=ACTIVE\n")


def test_scontrol_that_does_not_answer_in_time(tmp_path, monkeypatch):
    sleeper = tmp_path / "scontrol"
    sleeper.write_text("#!/bin/sh\nexec sleep 30\n")
    sleeper.chmod(0o755)
    monkeypatch.setattr(slurm, "TIMEOUT", 0.5)
    with pytest.raises(slurm.ScontrolError, match=r"^%s show node n1 did not answer within "
                       r"0\.5 s$" % sleeper):
        slurm.run([str(sleeper), "show", "node", "n1"])


# --- a stand-in scontrol -------------------------------------------------------------

STAND_IN = textwrap.dedent('''\
    #!%s
    """scontrol of a cluster kept in state.json: its nodes, its reservations,
    and the commands it refuses (by their first words); each command logged."""
    import json, os, sys
    folder = os.path.dirname(os.path.abspath(__file__))
    with open(os.path.join(folder, "state.json")) as text:
        state = json.load(text)
    words = sys.argv[1:]
    with open(os.path.join(folder, "log"), "a") as log:
        log.write(" ".join(words) + "\\n")
    line = " ".join(words)
    for refused, answer in state["refuse"].items():
        if line.startswith(refused):
            sys.stderr.write(answer + "\\n")
            sys.exit(1)
    fields = dict(word.split("=", 1) for word in words if "=" in word)
    nodes, reservations = state["nodes"], state["reservations"]
    if words[:2] == ["show", "node"]:
        for name, (flags, reason) in nodes.items():
            if len(words) == 3 or words[2] == name:
                print("NodeName=%%s Arch=x86_64 State=%%s ThreadsPerCore=1%%s" %% (
                    name, flags, " Reason=%%s [root@2026-12-12T22:12:13]" %% reason
                    if reason else ""))
    elif words[:2] == ["show", "reservation"]:
        for name, listed in reservations.items():
            print("ReservationName=%%s StartTime=2026-12-13T06:00:00 Nodes=%%s State=ACTIVE"
                  %% (name, listed))
        if not reservations:
            print("No reservations in the system")
    elif words[:2] == ["create", "reservation"]:
        reservations[fields["ReservationName"]] = fields["Nodes"]
        print("Reservation created: " + fields["ReservationName"])
    elif words[0] == "delete":
        del reservations[fields["ReservationName"]]
    elif words[0] == "update":
        flags, reason = nodes[fields["NodeName"]]
        if fields["State"] == "DRAIN":
            nodes[fields["NodeName"]] = ["IDLE+DRAIN", fields["Reason"]]
        else:
            nodes[fields["NodeName"]] = ["IDLE", ""]
        print(state["update_says"], end="")
    with open(os.path.join(folder, "state.json"), "w") as text:
        json.dump(state, text)
    ''') % sys.executable


class StandIn:
    """The stand-in scontrol in a folder first on PATH."""

    def __init__(self, folder, nodes, reservations=None, refuse=None, update_says=""):
        self.folder = folder
        folder.mkdir()
        self.state_path = folder / "state.json"
        self.state_path.write_text(json.dumps({
            "nodes": nodes, "reservations": reservations or {}, "refuse": refuse or {},
            "update_says": update_says}))
        (folder / "scontrol").write_text(STAND_IN)
        (folder / "scontrol").chmod(0o755)

    @property
    def state(self):
        return json.loads(self.state_path.read_text())

    @property
    def log(self):
        path = self.folder / "log"
        return path.read_text().splitlines() if path.exists() else []

    @property
    def changes(self):
        return [line for line in self.log if not line.startswith("show ")]


@pytest.fixture
def on_path(monkeypatch):
    def put(stand_in):
        monkeypatch.setenv("PATH", "%s:%s" % (stand_in.folder, os.environ["PATH"]))
        return stand_in
    return put


@pytest.fixture(scope="module")
def weeks(launcher, tmp_path_factory):
    return [str(folder) for folder in make_weeks(launcher, tmp_path_factory).values()]


def commands(stdout):
    return [line for line in stdout.splitlines() if line and not line.startswith("#")]


FLEET = {"node-01": ["IDLE+DRAIN", OURS], "node-02": ["IDLE", ""],
         "node-03": ["DOWN+DRAIN", OURS], "node-04": ["MIXED", ""]}
DRAIN_02 = ("update NodeName=node-02 State=DRAIN Reason=vellastron: low speed -30.0% against "
            "its own median (confirmed); drained since 2024-12-10")


def test_resume_only_what_drain_set_aside_and_what_is_up(weeks, tmp_path, on_path):
    stand_in = on_path(StandIn(tmp_path / "bin", FLEET))
    result = report("drain", "--resume", *weeks)
    assert result.status == 3, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == ("# 1 of 4 Slurm nodes regressed (25%); the cap is 1 (the larger of "
                        "--max-nodes 1 and 10% of them)")
    assert commands(result.stdout) == ['scontrol update NodeName=node-02 State=DRAIN '
                                       'Reason="%s"' % DRAIN_02.split("Reason=")[1],
                                       "scontrol update NodeName=node-01 State=RESUME"]
    assert "# node node-03 stays drained: down" in lines
    assert "# not Slurm nodes: node-00" in lines
    assert stand_in.changes == []


@pytest.mark.parametrize("refuse, update_says, show_says, message", [
    ({"update NodeName=node-02": "slurm_update error: Access/permission denied"}, "", None,
     'scontrol update NodeName=node-02 State=DRAIN Reason="%s" failed: slurm_update error: '
     "Access/permission denied" % DRAIN_02.split("Reason=")[1]),
    ({}, "Node node-02 is being updated by another request\n", None,
     'scontrol update NodeName=node-02 State=DRAIN Reason="%s" answered \'Node node-02 is '
     "being updated by another request', not ''" % DRAIN_02.split("Reason=")[1]),
    ({"show node node-02": "slurm_load_node error: Unable to contact slurm controller"}, "",
     None, "scontrol show node node-02 --oneliner failed: slurm_load_node error: Unable to "
     "contact slurm controller"),
], ids=["refused", "an update that says something", "the node read again"])
def test_a_failing_scontrol_stops_every_further_change(weeks, tmp_path, on_path, refuse,
                                                       update_says, show_says, message):
    """node-02's drain fails: node-01's resume, planned after it, is not
    run; exit 2 with scontrol's message."""
    stand_in = on_path(StandIn(tmp_path / "bin", FLEET, refuse=refuse, update_says=update_says))
    result = report("drain", "--resume", "--apply", *weeks)
    assert (result.status, result.error_lines) == (2, ["vellastron-report: " + message])
    assert [line for line in stand_in.changes if "node-01" in line] == []


def test_an_output_that_fails_stops_the_changes(weeks, tmp_path, on_path):
    """The reader is gone after the first update: the second one is not
    made, and the failure is raised."""
    stand_in = on_path(StandIn(tmp_path / "bin", FLEET))
    runs, _ = inputs.fleet(weeks, inputs.Problems())
    plan = drain.plan(history.build(runs, 10.0), slurm.read_nodes(), 10.0, 1, resume=True)
    said = []

    def say(line):
        if line.startswith("# node node-02 now:"):
            raise BrokenPipeError(32, "Broken pipe")
        said.append(line)
    with pytest.raises(BrokenPipeError):
        drain.apply(plan, say)
    assert stand_in.changes == [DRAIN_02]
    assert said == ['scontrol update NodeName=node-02 State=DRAIN Reason="%s"'
                    % DRAIN_02.split("Reason=")[1]]


def test_beyond_the_cap_nothing_is_drained_and_every_node_is_named(weeks, tmp_path, on_path):
    stand_in = on_path(StandIn(tmp_path / "bin", FLEET))
    capped = report("drain", "--apply", "--max-nodes", "0", "--max-percent", "20", *weeks)
    assert capped.status == 3 and capped.stderr == ""
    assert capped.stdout.splitlines()[:3] == [
        "# 1 of 4 Slurm nodes regressed (25%); the cap is 0 (the larger of --max-nodes 0 and "
        "20% of them)",
        "# beyond the cap, none is drained: a cause across the fleet is more likely; see class "
        "events",
        "# would have drained: node node-02"]
    assert stand_in.changes == []


# --- recheck -------------------------------------------------------------------------

@pytest.fixture(scope="module")
def recheck_weeks(launcher, tmp_path_factory, weeks):
    """The weeks, a week after them without node-02, and node-02's own
    check of that week in a folder apart: (weeks, node-02's results file)."""
    week = max(WEEKS) + 1
    later = tmp_path_factory.mktemp("runs") / ("week%d" % week)
    later.mkdir()
    launcher.run(later, 1, clocks={0: root_clock()}, names={0: "node-00"},
                 extra=run_settings(hosts=("node-01", "node-03", "node-04"), week=week))
    alone = tmp_path_factory.mktemp("node-02")
    (made,) = launcher.run(alone, 1, clocks={0: root_clock()}, names={0: "node-02"},
                           extra=run_settings(hosts=("node-02",), week=week)).results_files
    return weeks + [str(later)], made


# A check that copies node-02's results file into the folder given, or
# fails, as told; it says what it was given.
CHECK = textwrap.dedent('''\
    #!/bin/sh
    echo "checking: $*"
    [ "$1" = fail ] && exit 1
    [ "$1" = copy ] && cp "$2" "$3"
    exit 0
    ''')


def check_command(tmp_path, *words):
    path = tmp_path / "check.sh"
    path.write_text(CHECK)
    path.chmod(0o755)
    return [str(path)] + [str(word) for word in words]


RECHECK = {"node-01": ["IDLE", ""], "node-02": ["IDLE+DRAIN", OURS], "node-03": ["IDLE", ""],
           "node-04": ["IDLE", ""]}


@pytest.mark.parametrize("how, refuse, status, message, drained, reservations", [
    # The check fails: node-02 drained again as it was, the reservation gone.
    ("fail", {}, 2, "the check ended with status 1: the nodes stay drained", OURS, {}),
    # The check ran but wrote where the inputs are not.
    ("copy-elsewhere", {}, 2, "no new check of node node-02 among the inputs after the check: "
     "did it write into a folder that is not one of them?", OURS, {}),
    # The drain that puts it back is refused: the reservation stays, so
    # that no job lands on it.
    ("fail", {"update NodeName=node-02 State=DRAIN": "slurm_update error: denied"}, 2,
     "the check ended with status 1: the nodes stay drained; scontrol update NodeName=node-02 "
     'State=DRAIN Reason="%s" failed: slurm_update error: denied; reservation '
     "vellastron-recheck kept, so that no job lands on a node that is not drained again: "
     "drain its nodes and delete it" % OURS, "", {"vellastron-recheck": "node-02"}),
], ids=["the check fails", "no new check", "the node cannot be drained again"])
def test_a_recheck_that_fails_leaves_the_node_drained(recheck_weeks, tmp_path, on_path, how,
                                                      refuse, status, message, drained,
                                                      reservations):
    weeks, made = recheck_weeks
    stand_in = on_path(StandIn(tmp_path / "bin", RECHECK, refuse=refuse))
    words = ["fail"] if how == "fail" else ["copy", made, tmp_path]
    result = report("recheck", "--apply", *weeks, "--", *check_command(tmp_path, *words))
    assert (result.status, result.error_lines) == (status, ["vellastron-report: " + message])
    state = stand_in.state
    assert state["nodes"]["node-02"] == ["IDLE+DRAIN" if drained else "IDLE", drained]
    assert state["reservations"] == reservations
    assert "# checking: %s --reservation vellastron-recheck --nodes node-02" % " ".join(
        words[:1] + [str(word) for word in words[1:]]) in result.stdout.splitlines()


def test_a_recheck_returns_the_node_that_is_well(recheck_weeks, tmp_path, on_path):
    weeks, made = recheck_weeks
    # The weeks in a folder of this test's, which the check writes into.
    folder = tmp_path / "runs"
    for week in weeks:
        shutil.copytree(week, folder / os.path.basename(week))
    stand_in = on_path(StandIn(tmp_path / "bin", RECHECK))
    check = check_command(tmp_path, "copy", made, folder)
    dry = report("recheck", folder, "--", *check)
    assert dry.status == 0 and stand_in.changes == []
    assert commands(dry.stdout) == [
        "scontrol create reservation ReservationName=vellastron-recheck Nodes=node-02 "
        "StartTime=now Duration=UNLIMITED Users=%s Flags=MAINT,IGNORE_JOBS"
        % recheck.current_user(),
        "scontrol update NodeName=node-02 State=RESUME",
        slurm.command_line(check + ["--reservation", "vellastron-recheck", "--nodes", "node-02"]),
        'scontrol update NodeName=node-02 State=DRAIN Reason="%s"' % OURS,
        "scontrol delete ReservationName=vellastron-recheck"]
    result = report("recheck", "--apply", folder, "--", *check)
    assert result.status == 0, result.stderr
    assert "# node node-02 is ok again: returned" in result.stdout.splitlines()
    assert stand_in.state == dict(stand_in.state, nodes=dict(RECHECK, **{"node-02": ["IDLE", ""]}),
                                  reservations={})
    # Its check is among the inputs now: nothing to re-check.
    again = report("recheck", "--apply", folder, "--", *check)
    assert again.status == 0 and "# 0 nodes drained" in again.stdout


def test_a_reservation_left_behind_stops_the_recheck(recheck_weeks, tmp_path, on_path):
    weeks, _ = recheck_weeks
    stand_in = on_path(StandIn(tmp_path / "bin", RECHECK,
                               reservations={"vellastron-recheck": "node-0[2-3]"}))
    result = report("recheck", "--apply", *weeks, "--", "true")
    assert result.status == 2 and result.stdout == ""
    assert result.error_lines == [
        "vellastron-report: reservation vellastron-recheck is there already (nodes "
        "node-02,node-03): another re-check runs, or one stopped; when none runs, drain its "
        "nodes and delete it (scontrol delete ReservationName=vellastron-recheck)"]
    assert stand_in.changes == []


def test_an_output_that_fails_during_the_check_puts_the_node_back(recheck_weeks, tmp_path,
                                                                  on_path):
    weeks, made = recheck_weeks
    stand_in = on_path(StandIn(tmp_path / "bin", RECHECK))
    runs, _ = inputs.fleet(weeks, inputs.Problems())
    fleet = history.build(runs, 10.0)
    plan = recheck.plan(fleet, slurm.read_nodes(), slurm.read_reservations(),
                        check_command(tmp_path, "copy", made, tmp_path))

    def say(line):
        if line.startswith("# checking:"):
            raise BrokenPipeError(32, "Broken pipe")
    with pytest.raises(BrokenPipeError):
        recheck.apply(plan, lambda: fleet, say)
    assert stand_in.state["nodes"]["node-02"] == ["IDLE+DRAIN", OURS]
    assert stand_in.state["reservations"] == {}
    assert stand_in.changes[-1] == "delete ReservationName=vellastron-recheck"


# --- the metrics of the loop ---------------------------------------------------------

def test_metrics_show_the_drained_nodes_and_the_reservation(weeks, tmp_path, on_path):
    on_path(StandIn(tmp_path / "bin", FLEET, reservations={"vellastron-recheck": "node-04"}))
    result = report("metrics", "--history", "--slurm", *weeks)
    assert result.status == 0, result.stderr
    samples = sample_lines(result.stdout)

    def value(name, **labels):
        return samples[("vellastron_" + name, tuple(sorted(labels.items())))]
    since = datetime.datetime(2024, 12, 3).timestamp()
    assert value("node_drained", node="node-01", host="node-01") == 1.0
    assert value("node_drained", node="node-02", host="node-02") == 0.0
    assert value("node_drained_since_timestamp_seconds", node="node-01",
                 host="node-01") == since
    assert value("node_drained_since_timestamp_seconds", node="node-03",
                 host="node-03") == since
    assert value("node_reserved_since_timestamp_seconds", node="node-04",
                 reservation="vellastron-recheck") == datetime.datetime(
                     2026, 12, 13, 6).timestamp()
    assert not [key for key in samples if key[0] == "vellastron_node_drained_since_timestamp_"
                "seconds" and dict(key[1])["node"] in ("node-02", "node-04")]


def test_metrics_write_nothing_when_scontrol_fails(weeks, tmp_path, on_path):
    on_path(StandIn(tmp_path / "bin", FLEET, refuse={"show": "slurm_load_node error: down"}))
    result = report("metrics", "--history", "--slurm", *weeks)
    assert (result.status, result.stdout) == (2, "")
    assert result.error_lines == ["vellastron-report: scontrol show node --oneliner failed: "
                                  "slurm_load_node error: down"]
    assert report("metrics", "--slurm", *weeks).status == 1
