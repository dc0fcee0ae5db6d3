"""cmake --install puts vellastron-report next to the benchmark, and the
installed command works from there, also after the tree has moved."""

# ctest: no jobs (runs beside other tests)

import os
import re
import shutil
import subprocess

import pytest

import markdown_pages
from conftest import DATA, HERE, RESULTS_PREFIX, TIME_TEXT, report

GOOD = DATA / "four-processes.txt"


def test_installed_report_runs_beside_the_benchmark(tmp_path):
    build = os.environ.get("VELLASTRON_BUILD_DIR")
    if not build:
        pytest.skip("needs VELLASTRON_BUILD_DIR, the build tree to install (set by ctest)")
    cmake = os.environ.get("VELLASTRON_CMAKE", "cmake")
    prefix = tmp_path / "prefix"
    installed = subprocess.run([cmake, "--install", build, "--prefix", str(prefix)],
                               capture_output=True, text=True, timeout=300)
    assert installed.returncode == 0, installed.stdout + installed.stderr
    for name in ("vellastron-memory", "vellastron-report"):
        assert os.access(prefix / "bin" / name, os.X_OK), name
    assert not list(prefix.rglob("__pycache__"))
    rules = prefix / "share" / "vellastron" / "vellastron-alerts.yml"
    assert rules.read_bytes() == (HERE.parents[2] / "docs" / "prometheus"
                                  / "vellastron-alerts.yml").read_bytes()

    assert broken_links(prefix / "share" / "doc" / "vellastron") == []

    moved = tmp_path / "elsewhere"
    shutil.move(str(prefix), str(moved))
    for arguments in (["show", "--json", GOOD], ["slow", GOOD]):
        finished = subprocess.run([str(moved / "bin" / "vellastron-report")]
                                  + [str(a) for a in arguments],
                                  cwd=tmp_path, stdin=subprocess.DEVNULL, capture_output=True,
                                  text=True, timeout=120)
        from_source = report(*arguments)
        assert (finished.returncode, finished.stdout, finished.stderr) == (
            from_source.status, from_source.stdout, from_source.stderr)
    # The installed copy has no CMakeLists.txt beside it: its version is the
    # one the build wrote, and the same as the checkout reads.
    installed_version = subprocess.run([str(moved / "bin" / "vellastron-report"), "--version"],
                                       stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                       timeout=120)
    from_source = report("--version")
    assert re.fullmatch(r"vellastron-report \d+\.\d+\.\d+\n", from_source.stdout)
    assert (installed_version.returncode, installed_version.stdout) == (0, from_source.stdout)
    chart = tmp_path / "chart.png"
    plotted = subprocess.run([str(moved / "bin" / "vellastron-report"), "plot", str(GOOD),
                              "-o", str(chart)], capture_output=True, text=True, timeout=120)
    assert plotted.returncode == 0, plotted.stderr
    assert chart.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    # The page's style sheet and script are installed with the package: the
    # installed copy writes the same page as the checkout.
    dated = tmp_path / ("%snode-00 @ %s.txt" % (RESULTS_PREFIX, TIME_TEXT))
    shutil.copy(GOOD, dated)
    pages = []
    for command in (moved / "bin" / "vellastron-report", None):
        page = tmp_path / ("installed.html" if command else "checkout.html")
        if command:
            finished = subprocess.run([str(command), "html", str(dated), "-o", str(page)],
                                      stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                      timeout=120)
            assert finished.returncode == 0, finished.stderr
        else:
            assert report("html", dated, "-o", page).status == 0
        pages.append(page.read_text())
    assert pages[0] == pages[1]
    assert ".counts li" in pages[0] and "sortBy" in pages[0]


def broken_links(docs):
    """The relative links of the installed READMEs and pages of docs/ that
    lead to no installed file, or to a heading that its page lacks."""
    pages = sorted(docs.rglob("*.md"))
    checkout_docs = HERE.parents[2] / "docs"
    checkout_pages = {"docs/" + page.relative_to(checkout_docs).as_posix()
                      for page in checkout_docs.rglob("*.md")}
    assert {"README.md", "vellastron-report.md"} | checkout_pages <= {
        page.relative_to(docs).as_posix() for page in pages}
    broken, links = [], 0
    for page in pages:
        for target, anchor, _line in markdown_pages.links(page.read_text(encoding="utf-8")):
            if "://" in target:
                continue
            links += 1
            linked = (page.parent / target) if target else page
            if not linked.is_file():
                broken.append("%s: %s" % (page.relative_to(docs), target))
            elif anchor and linked.suffix == ".md" and anchor not in \
                    markdown_pages.heading_anchors(linked.read_text(encoding="utf-8")):
                broken.append("%s: %s#%s" % (page.relative_to(docs), target, anchor))
    assert links > 0
    return broken
