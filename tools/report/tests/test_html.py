"""html: the fleet's page, looked at in a real browser (Debian's Chromium,
headless, driven by tests/browser/drive.js through puppeteer-core).

The fleet is written by the real benchmark under the real launcher: a real
root and eight workers made up by the profiling library, two per host, over
five weekly checks, the last of two repeats. node-02 is 30% slower in the
low speed phase in the last two checks (a drop the check before confirms);
node-03 loses 40% in one repeat of the last check only (a single bad run).
One host is called <img src=x onerror=alert(1)>.

tests/browser/ holds the driver and its package-lock.json; `npm ci` there
installs puppeteer-core, which never downloads a browser (scripts/test.sh
does it before the suite). Without node, Chromium or that install the
browser cases are skipped, unless VELLASTRON_BROWSER_REQUIRED=1 demands them.
"""

import json
import os
import re
import shutil
import subprocess

import pytest

from conftest import EPOCH, HERE, png_size, report, simulated_workers

DRIVER = HERE / "browser" / "drive.js"
CHROMIUM = os.environ.get("VELLASTRON_CHROMIUM", "/usr/bin/chromium")
HOSTILE = "<img src=x onerror=alert(1)>"
HOSTS = ("node-01", "node-02", "node-03", HOSTILE)
RANKS_PER_HOST = 2
SECONDS = (0.5, 1.0, 2.0)
WEEK = 7 * 24 * 3600
CHECKS = ["2024-11-05", "2024-11-12", "2024-11-19", "2024-11-26", "2024-12-03"]

# Each run: its start (seconds after EPOCH) and which hosts keep what share
# of their rate in which phases.
RUNS = {
    "week1": dict(start=0),
    "week2": dict(start=WEEK),
    "week3": dict(start=2 * WEEK),
    "week4": dict(start=3 * WEEK, slower={"node-02": (0.7, (1,))}),
    "week5-a": dict(start=4 * WEEK, slower={"node-02": (0.7, (1,)), "node-03": (0.6, (0, 1, 2))}),
    "week5-b": dict(start=4 * WEEK + 3600, slower={"node-02": (0.7, (1,))}),
}


def settings(start, slower=None):
    def seconds(host, _):
        share, phases = (slower or {}).get(host, (1.0, ()))
        return [value / share if phase in phases else value
                for phase, value in enumerate(SECONDS)]
    return simulated_workers(EPOCH + start, HOSTS, RANKS_PER_HOST, seconds)


@pytest.fixture(scope="module")
def runs(launcher, tmp_path_factory):
    """The fleet's folder, a folder per run."""
    fleet = tmp_path_factory.mktemp("fleet")
    root_clock = [reading for seconds in SECONDS for reading in (0, seconds)]
    for name, case in RUNS.items():
        folder = fleet / name
        folder.mkdir()
        launcher.run(folder, 1, clocks={0: root_clock}, names={0: "node-00"},
                     extra=settings(**case))
    return fleet


@pytest.fixture(scope="module")
def page(runs, tmp_path_factory):
    output = tmp_path_factory.mktemp("page") / "fleet.html"
    result = report("html", runs, "-o", output)
    assert result.status == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""
    return output


@pytest.fixture(scope="module")
def browser():
    missing = [what for what, there in (
        ("node", shutil.which("node")), (CHROMIUM, os.access(CHROMIUM, os.X_OK)),
        ("puppeteer-core (npm ci in %s)" % DRIVER.parent,
         (DRIVER.parent / "node_modules" / "puppeteer-core").is_dir())) if not there]
    if missing:
        message = "the browser tests need %s" % ", ".join(missing)
        if os.environ.get("VELLASTRON_BROWSER_REQUIRED") == "1":
            pytest.fail(message)
        pytest.skip(message)

    def browse(page, steps, javascript=True, width=1280):
        plan = page.parent / "plan.json"
        plan.write_text(json.dumps({"page": str(page), "steps": steps,
                                    "javascript": javascript, "width": width}))
        finished = subprocess.run(["node", str(DRIVER), str(plan)], stdin=subprocess.DEVNULL,
                                  capture_output=True, text=True, timeout=300)
        assert finished.returncode == 0, finished.stderr
        seen = json.loads(finished.stdout)
        # Loaded with no message on the console, no error, no dialog, and no
        # request but the page's own.
        assert seen["console"] == [] and seen["errors"] == [] and seen["dialogs"] == []
        assert seen["requests"] == [seen["page"]]
        return seen["results"]
    return browse


ROWS = "[...document.querySelectorAll('#hosts tbody tr')]"
LOW_SPEED_CHANGES = (
    "(() => { const column = +document.querySelector('th[data-key=\"low_speed.change\"]')"
    ".dataset.column; return %s.map(row => [row.dataset.host, row.cells[column].dataset.v]);"
    " })()" % ROWS)
VISIBLE = "%s.filter(row => !row.hidden).map(row => row.dataset.host)" % ROWS
COLUMNS = ("Object.fromEntries([...document.querySelectorAll('#heatmap .panel-head')].map("
           "panel => [panel.dataset.phase, [...panel.querySelectorAll('.column title')].map("
           "title => title.textContent)]))")


def latest_cell(host_row, mark=False):
    """The title of the low speed cell of the latest check in a row of the
    heat map; with mark, that cell gets the id "probe" instead."""
    return ("(() => { const svg = document.getElementById('heatmap');"
            " const left = +svg.dataset.left, panel = +svg.dataset.panel, cell = +svg.dataset.cell;"
            " const x = left + panel + %d * cell;"
            " const rect = [...svg.querySelectorAll('g.row[data-row=\"%d\"] rect')]"
            ".find(r => r.x.baseVal.value === x);"
            " return %s; })()" % (len(CHECKS) - 1, host_row,
                                  "rect.id = 'probe'" if mark else
                                  "rect.querySelector('title').textContent"))


def test_the_page_in_a_browser(page, browser, tmp_path):
    screenshot = tmp_path / "page.png"
    hosts, verdict, columns, statuses, hostile, images, before, _, after, _, again, _, \
        by_name, by_status, title, _ = browser(page, [
            {"eval": "%s.map(row => row.dataset.host)" % ROWS},
            {"eval": "[...document.querySelectorAll('#why > li')].map("
                     "item => [item.dataset.host, item.querySelector('.badge').textContent])"},
            {"eval": COLUMNS},
            {"eval": "[...document.querySelectorAll('#counts li')].map(item => item.textContent)"},
            {"eval": "[...document.querySelectorAll('#hosts td.name')]"
                     ".map(cell => cell.textContent).filter(text => text.includes('onerror'))"},
            {"eval": "document.querySelectorAll('img, script[src]').length"},
            {"eval": VISIBLE},
            {"click": 'th[data-key="low_speed.change"]'},
            {"eval": LOW_SPEED_CHANGES},
            {"click": 'th[data-key="low_speed.change"]'},
            {"eval": LOW_SPEED_CHANGES},
            {"type": ["#filter", "NODE-0"]},
            {"eval": VISIBLE},
            {"eval": "(() => { const box = document.getElementById('filter'); box.value = 'sus';"
                     " box.dispatchEvent(new Event('input')); return %s; })()" % VISIBLE},
            {"eval": latest_cell(0)},
            {"screenshot": str(screenshot)},
        ])
    # The verdict: the regressed host first, then the suspect; worst first in
    # the table too, with every host of the fleet.
    assert verdict == [["node-02", "regressed"], ["node-03", "suspect"]]
    assert hosts[:2] == ["node-02", "node-03"]
    assert sorted(hosts) == sorted(("node-00",) + HOSTS)
    assert statuses == ["1regressed", "1suspect", "3ok", "0new", "0missing"]
    # One column per check, labelled by its day, in each phase's panel.
    assert columns == {phase: CHECKS for phase in ("allocation_power", "low_speed", "high_speed")}
    # The hostile name is text, and no element came of it.
    assert hostile == [HOSTILE] and images == 0
    # Sorted by the low speed change: the drop first, the others rising; a
    # second click turns the order round.
    assert before == hosts
    changes = [float(value) for _, value in after]
    assert after[0][0] == "node-02" and changes == sorted(changes) and changes[0] < -29
    assert [float(value) for _, value in again] == sorted(changes, reverse=True)
    assert again[-1][0] == "node-02"
    # The filter keeps the hosts whose name holds the text, whatever its
    # case, or whose status begins with it.
    assert sorted(by_name) == ["node-00", "node-01", "node-02", "node-03"]
    assert by_status == ["node-03"]
    assert re.fullmatch(r"node-02 · low speed · 2024-12-03: 11\.\d+ M/s, -30\.0% against its "
                        r"reference 16\.\d+ M/s; 2 repeats: 11\.\d+, 11\.\d+", title), title

    width, height = png_size(screenshot.read_bytes())
    assert width == 1280 and height > 0
    from matplotlib import image
    pixels = image.imread(str(screenshot))[:, :, :3]
    distinct = {tuple(pixel) for pixel in pixels.reshape(-1, 3)[::7].round(2).tolist()}
    assert len(distinct) > 20
    assert (pixels.min(axis=2) < 0.9).mean() > 0.05


def table_rows(tree):
    """The rows of the tables of an accessibility tree, each the names of its cells."""
    rows, depth = [], None
    for role, name, level in tree:
        if role == "row":
            rows.append([])
            depth = level
        elif role in ("cell", "columnheader") and level == depth + 1:
            rows[-1].append(name)
    return rows


def test_with_scripts_off_the_verdict_and_the_table_are_there(page, browser):
    (tree,) = browser(page, [{"accessible": True}], javascript=False)
    texts = [name for _, name, _ in tree]
    verdict = tree[texts.index("Regressed and suspect hosts"):texts.index("Heat map", 10)]
    links = [name for role, name, _ in verdict if role == "link"]
    assert links[:2] == ["node-02", "node-03"]
    rows = [row for row in table_rows(tree) if row and row[0] in ("node-00",) + HOSTS]
    assert [row[0] for row in rows[:2]] == ["node-02", "node-03"]
    assert sorted(row[0] for row in rows) == sorted(("node-00",) + HOSTS)
    assert rows[0][2] == "regressed" and "-30.0%" in rows[0]
    # The filter needs the script: without it there is no box.
    assert not [role for role, _, _ in tree if role in ("searchbox", "textbox")]


def test_a_large_heat_map_gets_its_titles_from_the_script(runs, page, browser, tmp_path,
                                                          monkeypatch):
    """Beyond a size the cells carry no title in the page, and the script
    makes the same one when the pointer reaches the cell."""
    from vellastron_report import cli, html_report
    monkeypatch.setattr(html_report, "STATIC_TITLE_CELLS", 0)
    large = tmp_path / "large.html"
    assert cli.main(["html", str(runs), "-o", str(large)]) == 0
    assert "<title>node-02 \u00b7" not in large.read_text()
    (expected,) = browser(page, [{"eval": latest_cell(0)}])
    before, _, _, title = browser(large, [
        {"eval": "document.querySelectorAll('#heatmap g.row rect title').length"},
        {"eval": latest_cell(0, mark=True)},
        {"hover": "#probe"},
        {"eval": "document.querySelector('#probe title').textContent"},
    ])
    assert before == 0
    assert title == expected


# Each row of the hosts' table by host: its id, status, and each cell's text
# and sort value.
ROWS_BY_HOST = ("Object.fromEntries(%s.map(row => [row.dataset.host, [row.id, row.dataset.status,"
                " [...row.cells].map(cell => [cell.textContent, cell.dataset.v ?? null])]]))"
                % ROWS)


def ok_cell(row, check):
    """What the ok hosts' canvas says of the low speed cell of row and check
    when the pointer is on it."""
    return ("(() => { const canvas = document.getElementById('ok-heat');"
            " const box = canvas.getBoundingClientRect(), scale = box.width / canvas.width;"
            " const x = +canvas.dataset.left + +canvas.dataset.panel + (%d + 0.5) * "
            "+canvas.dataset.cell;"
            " canvas.dispatchEvent(new MouseEvent('mousemove', {clientX: box.left + x * scale,"
            " clientY: box.top + (%d + 0.5) * box.height / canvas.height}));"
            " return document.getElementById('ok-cell').textContent; })()" % (check, row))


def test_the_ok_hosts_of_a_large_fleet_are_drawn_compactly(runs, page, browser, tmp_path,
                                                           monkeypatch):
    """Beyond a number of hosts, those that call for a look keep their rows;
    the ok ones are a canvas and a summary per class, and the script makes
    their rows when asked, or for the filter: the rows of the full page."""
    from vellastron_report import cli, html_compact
    monkeypatch.setattr(html_compact, "FULL_HOSTS", 2)
    large = tmp_path / "large.html"
    assert cli.main(["html", str(runs), "-o", str(large)]) == 0
    ok_hosts = sorted(["node-00", "node-01", HOSTILE])
    (full,) = browser(page, [{"eval": ROWS_BY_HOST}])
    first, canvas, cells, _, made, _, filtered = browser(large, [
        {"eval": "%s.map(row => row.dataset.host)" % ROWS},
        {"eval": "(() => { const canvas = document.getElementById('ok-heat');"
                 " return [canvas.hidden, canvas.height]; })()"},
        {"eval": "[%s]" % ", ".join(ok_cell(row, len(CHECKS) - 1) for row in range(3))},
        {"click": "#ok-show"},
        {"eval": ROWS_BY_HOST},
        {"type": ["#filter", "onerror"]},
        {"eval": VISIBLE},
    ])
    assert first == ["node-02", "node-03"]
    assert canvas == [False, len(ok_hosts)]
    # A row of the canvas per ok host, each cell saying whose it is.
    said = sorted(text.split(" (")[0] for text in cells)
    assert said == ok_hosts
    for text in cells:
        assert re.search(r" · low speed · 2024-12-03: about [+-]?\d+% against its reference$",
                         text), text
    assert sorted(made) == sorted(full)
    for host in ok_hosts:
        assert made[host] == full[host], host
    assert filtered == [HOSTILE]
    # Without the script: the hosts that call for a look, and the others
    # counted by class.
    (tree,) = browser(large, [{"accessible": True}], javascript=False)
    rows = [row for row in table_rows(tree) if row]
    assert [row[0] for row in rows if row[0] in ("node-00",) + HOSTS] == ["node-02", "node-03"]
    heading = rows.index(["class", "hosts ok"] + ["%s, median change" % phase for phase in (
        "allocation power", "low speed", "high speed")])
    # The ok hosts' rates never moved.
    assert rows[heading + 1] == ["no hardware facts", "3", "+0.0%", "+0.0%", "+0.0%"]


def test_the_page_fetches_nothing_and_escapes_every_input_text(page):
    text = page.read_text()
    policy = re.search(r'<meta http-equiv="Content-Security-Policy" content="([^"]+)">', text)
    assert policy and "default-src 'none'" in policy.group(1)
    assert "unsafe-inline" not in policy.group(1)
    assert not re.search(r"""(src|href)=["']?(https?:|//)""", text)
    assert len(re.findall(r"<script", text)) == 1
    assert HOSTILE not in text and "&lt;img src=x onerror=alert(1)&gt;" in text


def test_inputs_that_cannot_be_used_are_named_on_the_page(runs, tmp_path):
    bad = tmp_path / "notes.txt"
    bad.write_text("not a report\n")
    empty = tmp_path / "empty"
    empty.mkdir()
    output = tmp_path / "fleet.html"
    result = report("html", runs, bad, empty, "-o", output)
    assert result.status == 2
    assert sorted(result.error_lines) == sorted([
        "vellastron-report: %s: no results files in this folder" % empty,
        "vellastron-report: %s:1: not a results file: no 'Koravel :: Vellastron Benchmark "
        "MultiProcessor Memory' banner line" % bad])
    text = output.read_text()
    problems = re.search(r'<div class="problems" id="problems">(.*?)</div>', text).group(1)
    for line in result.error_lines:
        assert line.split(": ", 1)[1].replace("'", "&#x27;") in problems
    assert 'data-host="node-02"' in text

    # No run at all: still a page, which says so.
    alone = tmp_path / "alone.html"
    result = report("html", bad, "-o", alone)
    assert result.status == 2
    assert "No run could be read." in alone.read_text()


def test_an_output_that_cannot_be_written_leaves_nothing_behind(runs, tmp_path):
    folder = tmp_path / "out"
    folder.mkdir()
    target = folder / "fleet.html"
    target.mkdir()
    (target / "keep").write_text("kept")
    for output, why in ((target, "Is a directory"),
                        (folder / "missing" / "fleet.html", "No such file or directory")):
        result = report("html", runs, "-o", output)
        assert result.status == 1
        assert result.error_lines == ["vellastron-report: cannot write %s: %s" % (output, why)]
    assert sorted(path.name for path in folder.iterdir()) == ["fleet.html"]
    assert (target / "keep").read_text() == "kept"

    # An input, given or found in a folder given, is never written over.
    (result_file,) = (runs / "week1").glob("results_*")
    before = result_file.read_bytes()
    for inputs in ([runs], [result_file]):
        result = report("html", *inputs, "-o", result_file)
        assert result.status == 1 and "would overwrite an input file" in result.stderr
    assert result_file.read_bytes() == before
