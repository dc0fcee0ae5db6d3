"""drain's judgement of node states that the real Slurm tests do not reach,
against a stand-in scontrol on PATH that shows scripted nodes, logs the
updates it is given and refuses some (tests/slurm/drain_cases.py runs drain
against a real cluster). The fleet is test_prometheus.py's: node-02
regressed, node-00 (the root), node-01, node-03 and node-04 ok."""

import os
import textwrap

import pytest

from conftest import report
from test_prometheus import make_weeks

OURS = "vellastron: low speed -30.0% against its own median (confirmed)"
NODES = {
    # ok again, drained by drain: resumed
    "node-01": ("IDLE+DRAIN", OURS),
    # regressed; refused by scontrol in the last case
    "node-02": ("IDLE", ""),
    # ok, drained by drain, but down since: left as it is
    "node-03": ("DOWN+DRAIN", OURS),
    # a reason that only looks like ours, with blanks, brackets and "=" in it
    "node-04": ("MIXED+DRAIN", "vellastron cable X=1 [rack 7] swapped"),
}

SCONTROL = textwrap.dedent('''\
    #!/bin/sh
    if [ "$1" = show ]; then cat "$(dirname "$0")/nodes"; exit 0; fi
    echo "$*" >>"$(dirname "$0")/updates"
    case "$2" in NodeName=node-02)
      echo "slurm_update error: Access/permission denied" >&2; exit 1;; esac
    ''')


@pytest.fixture(scope="module")
def weeks(launcher, tmp_path_factory):
    return make_weeks(launcher, tmp_path_factory)


def stand_in(tmp_path, nodes):
    folder = tmp_path / "bin"
    folder.mkdir()
    lines = []
    for name, (state, reason) in nodes.items():
        line = "NodeName=%s Arch=x86_64 OS=Linux 6.1.0 #1 SMP State=%s ThreadsPerCore=1" % (
            name, state)
        if reason:
            line += " Reason=%s [root@2026-12-12T22:12:13]" % reason
        lines.append(line + "\n")
    (folder / "nodes").write_text("".join(lines))
    (folder / "scontrol").write_text(SCONTROL)
    (folder / "scontrol").chmod(0o755)
    return folder


def drain(folder, *arguments, max_percent="25"):
    path = os.environ["PATH"]
    os.environ["PATH"] = "%s:%s" % (folder, path)
    try:
        return report("drain", "--max-percent", max_percent, *arguments)
    finally:
        os.environ["PATH"] = path


def updates(folder):
    path = folder / "updates"
    return path.read_text().splitlines() if path.exists() else []


def test_resume_only_what_drain_set_aside_and_what_is_up(weeks, tmp_path):
    folder = stand_in(tmp_path, NODES)
    result = drain(folder, "--resume", *weeks.values())
    assert result.status == 3, result.stderr
    lines = result.stdout.splitlines()
    assert [line for line in lines if not line.startswith("#")] == [
        'scontrol update NodeName=node-02 State=DRAIN Reason="%s"' % OURS,
        "scontrol update NodeName=node-01 State=RESUME"]
    assert "# node-03 stays as it is: DOWN+DRAIN" in lines
    assert "# node-04 is MIXED+DRAIN by someone else (vellastron cable X=1 [rack 7] swapped)" \
        in lines
    assert "# not Slurm nodes: node-00" in lines
    assert updates(folder) == []


def test_a_refused_update_gives_its_message_and_the_others_still_run(weeks, tmp_path):
    folder = stand_in(tmp_path, NODES)
    result = drain(folder, "--resume", "--apply", *weeks.values())
    assert result.status == 1
    assert result.stderr == (
        'vellastron-report: scontrol update NodeName=node-02 State=DRAIN Reason="%s" failed: '
        "slurm_update error: Access/permission denied\n" % OURS)
    assert updates(folder) == ["update NodeName=node-02 State=DRAIN Reason=" + OURS,
                               "update NodeName=node-01 State=RESUME"]


def test_beyond_the_cap_nothing_is_drained_and_nothing_resumed_unasked(weeks, tmp_path):
    folder = stand_in(tmp_path, NODES)
    capped = drain(folder, "--apply", *weeks.values(), max_percent="10")
    assert capped.status == 3 and capped.stderr == ""
    assert capped.stdout.splitlines()[:2] == [
        "# 1 of 5 hosts regressed (20%); the cap is 10%",
        "# more than 10% of the hosts regressed: a cause across the fleet is more likely than "
        "that many bad nodes; draining none"]
    assert updates(folder) == []
