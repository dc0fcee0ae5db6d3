"""What history prints, on fleets of runs made up in Python (no job): the
hosts worst first, a why-line for each regressed and suspect host, the hosts
missing and new, the class events, and the summary line that the exit
status follows."""

# ctest: no jobs (runs beside other tests)

import datetime

from model_fleets import MONDAY, WEEKS, built, every_status, make_run
from vellastron_report import history_report


def sections(text):
    """{first line of a block: its other lines}, blocks split by blank lines."""
    blocks = [block.splitlines() for block in text.split("\n\n")]
    return {block[0]: block[1:] for block in blocks if block}


def table_rows(text):
    lines = text.splitlines()
    start = next(index for index, line in enumerate(lines) if line.startswith("host "))
    rows = []
    for line in lines[start + 1:]:
        if not line.strip():
            break
        rows.append(line.split()[:2])
    return rows


def test_every_status_in_its_place():
    text = history_report.text(built(every_status()))
    assert text.startswith("history of 11 hosts over %d checks (%d runs from 1 root), "
                           "2025-03-03 to 2025-04-21; the fleet's latest check: 2025-04-21, "
                           "1 run: root-2025-04-21T09:00:00.txt\n" % (WEEKS, WEEKS))
    rows = table_rows(text)
    # Worst first; the missing and new hosts have no row, having no change.
    assert rows[:2] == [["node-reg", "REGRESSED"], ["node-sus", "SUSPECT"]]
    assert {status for _, status in rows[2:]} == {"OK"}
    assert {host for host, _ in rows} == {"node-reg", "node-sus", "root"} | {
        "node-%02d" % index for index in range(1, 7)}

    found = sections(text)
    why = found["why:"]
    assert [line.split()[:2] for line in why] == [["node-reg", "REGRESSED"]] * 3 + [
        ["node-sus", "SUSPECT"]] * 3
    assert all("confirmed: below its band since 2025-04-14 (2 checks)" in line
               for line in why[:3])
    assert all(line.endswith("below its band only in this check: run it again")
               for line in why[3:])
    assert found["missing from the latest check:"] == ["  node-gone (last checked 2025-04-07)"]
    assert found["new in the latest check:"] == ["  node-new"]
    assert "suspect (below the band once): run the benchmark again on node-sus" in found
    assert "class events (a whole class moved; its hosts are judged beside it):" not in found
    assert text.endswith("\n\n1 of 9 hosts regressed, 1 suspect; 1 missing; 1 new")


def test_a_class_that_moves_is_one_line_and_no_host_of_it_regresses():
    """Eight hosts of Model C lose 15% with a new kernel in the last two
    checks; the four of Model D stay."""
    classes = {"c%d" % index: "Model C" for index in range(8)}
    classes.update({"d%d" % index: "Model D" for index in range(4)})
    runs = []
    for week in range(WEEKS):
        moved = week >= WEEKS - 2
        rates = {host: (85.0 if moved and model == "Model C" else 100.0) + index * 0.1
                 for index, (host, model) in enumerate(classes.items())}
        kernel = {host: "6.1.0-30" if moved else "6.1.0-28" for host in classes}
        runs.append(make_run(MONDAY + datetime.timedelta(weeks=week), rates,
                             classes=classes, kernel=kernel))
    text = history_report.text(built(runs))
    found = sections(text)
    (event,) = found["class events (a whole class moved; its hosts are judged beside it):"]
    assert event == ('  class "Model C, 64 GiB" (8 hosts): ' + ", ".join(
        "%s -14.9%% since 2025-04-14, confirmed" % name
        for name in ("allocation power", "low speed", "high speed"))
        + "; kernel 6.1.0-28 \u2192 6.1.0-30 on 8 of 8 hosts")
    assert {status for _, status in table_rows(text)} == {"OK"}
    assert "why:" not in found
    assert text.endswith("0 of 13 hosts regressed, 0 suspect; 0 missing; 0 new; 1 class event")
