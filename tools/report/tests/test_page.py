"""The fleet's page made from fleets of runs made up in Python (no job, no
browser): what it counts and lists, its heat map's columns, rows and
colours, the problems it is handed, and that nothing of the inputs becomes
markup. The page in a real browser is test_html.py's."""

# ctest: no jobs (runs beside other tests)

import re
from html.parser import HTMLParser

import model_fleets
from model_fleets import HOSTILE, WEEKS, every_status
from vellastron_report import html_report
from vellastron_report.model import PHASES


class Page(HTMLParser):
    """The elements of a page, each with its attributes and the classes of
    the elements around it, and the page's text."""

    VOID = {"meta", "link", "br", "img", "input", "rect", "path", "line", "circle", "hr"}

    def __init__(self, text):
        super().__init__(convert_charrefs=True)
        self.elements, self.open, self.texts = [], [], []
        self.feed(text)
        self.close()

    def handle_starttag(self, tag, attrs):
        attributes = dict(attrs)
        self.elements.append((tag, attributes, list(self.open)))
        if tag not in self.VOID:
            self.open.append((tag, attributes))

    def handle_startendtag(self, tag, attrs):
        self.elements.append((tag, dict(attrs), list(self.open)))

    def handle_endtag(self, tag):
        while self.open:
            if self.open.pop()[0] == tag:
                break

    def handle_data(self, data):
        self.texts.append(data)

    def find(self, tag, **wanted):
        return [(attributes, around) for name, attributes, around in self.elements
                if name == tag and all(attributes.get(key.rstrip("_")) == value
                                       for key, value in wanted.items())]

    @property
    def text(self):
        return "".join(self.texts)


def page_of(runs, problems=()):
    return Page(model_fleets.page(runs, problems))


def test_the_page_counts_and_lists_every_status():
    page = page_of(every_status())
    counts = {attributes["data-status"]: None for attributes, _ in page.find("li")
              if "data-status" in attributes}
    assert list(counts) == ["regressed", "suspect", "ok", "new", "missing"]
    shown = re.search(r"(\d+)regressed(\d+)suspect(\d+)ok(\d+)new(\d+)missing", page.text)
    # Six steady hosts and the root's own baseline are ok.
    assert shown and shown.groups() == ("1", "1", "7", "1", "1")
    # Regressed hosts first, then suspect ones, and no other host.
    assert [attributes["data-host"] for attributes, around in page.find("li")
            if "data-host" in attributes] == ["node-reg", "node-sus"]


def test_the_heat_map_has_a_column_per_check_and_the_worst_hosts_on_top():
    page = page_of(every_status())
    for kind in PHASES:
        columns = [int(attributes["data-check"]) for attributes, around in page.find("g")
                   if "data-check" in attributes
                   and ("g", {"class": "panel-head", "data-phase": kind.key}) in around]
        assert columns == list(range(WEEKS)), kind.key
    labels = [attributes["class"] for attributes, _ in page.find("text")
              if attributes.get("class", "").startswith("host ")]
    # A label per host and phase panel, worst first within each.
    assert labels[:2] == ["host s-regressed", "host s-suspect"]
    assert labels[-1] == "host s-missing"


def test_a_cell_is_coloured_by_its_rate_against_the_hosts_reference():
    """node-reg's last two checks are at 70% of its reference, where the
    colour range ends (the reddest step); its earlier ones and a steady
    host's are within a percent (the middle step)."""
    html = model_fleets.page(every_status())
    steps = {}
    for step, cells in re.findall(r'<g class="(q\d+|qn)">(.*?)</g>', html):
        for title in re.findall(r"<title>([^<]*)</title>", cells):
            host, phase, figures = title.split(" \u00b7 ")
            if (host, phase) == ("node-reg", "allocation power"):
                steps[figures.split(":")[0]] = step
    assert len(steps) == WEEKS
    days = sorted(steps)
    assert [steps[day] for day in days[-2:]] == ["q0", "q0"]
    middle = "q%d" % (html_report.COLOUR_STEPS // 2)
    assert all(steps[day] == middle for day in days[:-2]), steps


def test_nothing_from_the_inputs_becomes_markup_and_nothing_is_fetched():
    problem = 'week9/results.txt:12: truncated <script>alert("x")</script>'
    text = model_fleets.page(every_status(hostile=True), [problem])
    page = Page(text)
    assert not page.find("img") and len(page.find("script")) == 1
    assert HOSTILE in page.text and problem in page.text
    (policy,) = [attributes["content"] for attributes, _ in page.find("meta")
                 if attributes.get("http-equiv") == "Content-Security-Policy"]
    assert "default-src 'none'" in policy
    for tag, attributes, _ in page.elements:
        for name in ("src", "href", "xlink:href", "action"):
            assert not attributes.get(name, "#").strip().lower().startswith(
                ("http:", "https:", "//", "javascript:", "data:")), (tag, attributes)


def test_a_page_with_no_run_says_so_and_lists_the_problems():
    page = Page(model_fleets.page([], ["a.txt: not a results file"]))
    assert "a.txt: not a results file" in page.text
    assert not page.find("svg", class_="heatmap")
    assert not page.find("table", id="hosts")
