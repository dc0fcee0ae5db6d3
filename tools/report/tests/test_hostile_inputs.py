"""Inputs meant to break the reader: figures of thousands of digits, file
names that are not UTF-8, endless and huge inputs, and the launchers'
messages amid a saved console log.

data/openmpi-warning.log and data/mpich-ucx-warning.log are what the
launchers wrote on this project's test machine: Open MPI 4.1 given
btl_tcp_if_include=nosuch0 (its framed warning, its runtime's log line about
it and the lines that sum up the other processes' copies), and Debian's
MPICH over UCX given an unknown UCX_ setting and an unknown transport.
"""

import json
import os
import subprocess
import sys

import pytest

from conftest import COMMAND, DATA, RESULTS_PREFIX, TIME_TEXT, png_size, svg_root_and_texts

GOOD = DATA / "four-processes.txt"
CONSOLE = DATA / "four-processes.console.log"
RESULTS_NAME = "%snode-00 @ %s.txt" % (RESULTS_PREFIX, TIME_TEXT)


def run(*arguments, stdin=subprocess.DEVNULL, encoding="utf-8"):
    """The command with arguments as given (bytes stay bytes), standard output
    in strict UTF-8. (status, stdout, stderr lines), decoded strictly."""
    environment = dict(os.environ, PYTHONIOENCODING=encoding)
    finished = subprocess.run([str(COMMAND)] + [os.fsencode(argument) for argument in arguments],
                              stdin=stdin, capture_output=True, env=environment, timeout=120)
    return (finished.returncode, finished.stdout.decode("utf-8"),
            finished.stderr.decode("utf-8").splitlines())


def good_lines():
    return GOOD.read_bytes().split(b"\n")


def with_line(number, old, new, lines=None):
    lines = list(lines or good_lines())
    assert old in lines[number - 1]
    lines[number - 1] = lines[number - 1].replace(old, new)
    return b"\n".join(lines)


# --- figures of thousands of digits ---------------------------------------------

DIGITS = b"1" * 5000

LONG_FIGURES = [
    ("process count", with_line(3, b"4", DIGITS), 3, "bad process count '1111"),
    ("a worker's rank", with_line(29, b"Thread:3", b"Thread:" + DIGITS), 29,
     "expected the lines of worker 3 of 3 ('Thread:3 @HOST ... Secs.'), found 'Thread:1111"),
    ("a worker's seconds", with_line(44, b"0.975", DIGITS), 44,
     "bad number '111111111111111111111111111...' in worker 2's seconds (5000 characters)"),
    ("a worker's rate", with_line(45, b"17.2074", DIGITS + b".5"), 45,
     "in worker 2's rate (5002 characters)"),
    ("a summary figure", with_line(54, b"1.82051", b"-" + DIGITS + b"e+00"), 54,
     "in the low speed phase's improvement (5005 characters)"),
    ("a baseline figure", with_line(9, b"67.1089", DIGITS), 9,
     "in the root's allocation power rate (5000 characters)"),
]


@pytest.mark.parametrize("content, line, message", [case[1:] for case in LONG_FIGURES],
                         ids=[case[0] for case in LONG_FIGURES])
def test_a_figure_of_thousands_of_digits_is_a_bad_line(tmp_path, content, line, message):
    damaged = tmp_path / "digits.txt"
    damaged.write_bytes(content)
    status, stdout, errors = run("show", "--json", damaged, GOOD)
    assert status == 2
    assert len(errors) == 1 and errors[0].startswith("vellastron-report: %s:%d: "
                                                     % (damaged, line)), errors
    assert message in errors[0]
    assert [record["file"] for record in json.loads(stdout)] == [str(GOOD)]


# --- file names that are not UTF-8 ---------------------------------------------

@pytest.fixture
def odd_names(tmp_path):
    """The results file under a name with a Latin-1 byte, and under the
    benchmark's name with a host of that byte."""
    directory = os.fsencode(tmp_path)
    plain = os.path.join(directory, b"n\xe9ud.txt")
    named = os.path.join(directory, os.fsencode(RESULTS_NAME).replace(b"node-00", b"n\xe9ud"))
    for path in (plain, named):
        with open(path, "wb") as stream:
            stream.write(GOOD.read_bytes())
    return str(tmp_path), plain, named


def test_a_name_that_is_not_utf8_shows_its_byte_escaped_in_every_output(odd_names):
    directory, plain, named = odd_names
    shown = directory + "/n\\xe9ud.txt"

    status, table, errors = run("show", plain, named)
    assert (status, errors) == (0, [])
    assert table.splitlines()[0] == shown
    assert "  host n\\xe9ud, started 2024-11-05 09:41:07, 4 processes, results file" in table

    status, text, errors = run("show", "--json", plain, named)
    assert (status, errors) == (0, [])
    records = json.loads(text)
    assert records[0]["file"] == shown
    assert (records[1]["host"], records[1]["file"]) == (
        "n\\xe9ud", directory + "/" + RESULTS_NAME.replace("node-00", "n\\xe9ud"))

    status, text, errors = run("show", "--csv", plain)
    assert (status, errors) == (0, [])
    assert {row.split(",")[0] for row in text.splitlines()[1:]} == {shown}

    status, text, errors = run("slow", plain)
    assert (status, errors) == (3, [])
    assert text.splitlines()[0] == shown

    status, text, errors = run("compare", plain, named)
    assert (status, errors) == (0, [])
    assert text.splitlines()[0] == "old: " + shown
    assert "root baseline (? -> n\\xe9ud)" in text

    chart = os.path.join(os.fsencode(directory), b"chart-\xe9.svg")
    status, text, errors = run("plot", plain, "-o", chart)
    assert (status, errors) == (0, [])
    with open(chart, "rb") as stream:
        assert "n\\xe9ud.txt" in stream.read().decode("utf-8")


def test_a_bad_file_with_an_odd_name_gives_one_line_that_names_it(tmp_path):
    """A newline and an escape in a name are shown escaped: the message stays
    one line and does nothing to the terminal."""
    damaged = os.path.join(os.fsencode(tmp_path), b"cut\n\x1b[2J\xff.txt")
    with open(damaged, "wb") as stream:
        stream.write(b"\n".join(good_lines()[:46]))
    for arguments in (["show", damaged, GOOD],
                      ["plot", damaged, GOOD, "-o",
                       os.path.join(os.fsencode(tmp_path), b"\x07.png")]):
        status, _, errors = run(*arguments)
        assert status == 2
        assert errors == ["vellastron-report: %s/cut\\x0a\\x1b[2J\\xff.txt:46: truncated: ends in "
                          "the low speed phase after worker 2 of 3, before the lines of worker 3 "
                          "of 3" % tmp_path]


def test_a_host_name_with_dollar_signs_is_drawn_as_it_is(tmp_path):
    """Two dollar signs in a name are no formula for the chart."""
    odd = tmp_path / "dollars.txt"
    odd.write_bytes(GOOD.read_bytes().replace(b"@node-a ", b"@n$\\foo{$ "))
    chart = tmp_path / "chart.svg"
    status, _, errors = run("plot", odd, "-o", chart)
    assert (status, errors) == (0, [])
    assert "n$\\foo{$ (1)" in chart.read_text()


# --- host names that would act on a terminal, or overflow a chart ---------------------

ESCAPE = "\x1b[2J\x1b]0;x\x07\r"
ESCAPED = "\\x1b[2J\\x1b]0;x\\x07\\x0d"


@pytest.fixture
def terminal_codes(tmp_path):
    """Two weekly runs whose root and worker node-b have names with an escape
    sequence, a bell and a carriage return, and a context record whose
    kernel does too."""
    paths = []
    for day in ("05", "12"):
        name = RESULTS_NAME.replace("node-00", "node-00" + ESCAPE).replace(".05 ", ".%s " % day)
        path = os.path.join(os.fsencode(tmp_path), os.fsencode(name))
        with open(path, "wb") as stream:
            stream.write(GOOD.read_bytes().replace(b"@node-b ", b"@node-b" + ESCAPE.encode()
                                                   + b" "))
        with open(path + b".context.json", "w") as stream:
            json.dump({"format": 1, "root": {"kernel_release": "6.1" + ESCAPE}}, stream)
        paths.append(path)
    return paths


def test_a_host_name_never_reaches_the_terminal_raw(terminal_codes):
    old, new = terminal_codes
    outputs = {}
    for arguments in (["show", new], ["slow", "--workers", new], ["compare", old, new],
                      ["history", old, new]):
        status, outputs[arguments[0]], errors = run(*arguments)
        assert status in (0, 3) and errors == []
        assert not any(character in outputs[arguments[0]]
                       for character in ESCAPE if not character.isprintable())
    rows = {command: [line.split() for line in text.splitlines()]
            for command, text in outputs.items()}
    worker = "node-b" + ESCAPED
    assert ["2", worker, "34.2392"] in [row[:3] for row in rows["show"]]
    assert "host node-00%s, started" % ESCAPED in outputs["show"]
    assert "kernel 6.1%s, " % ESCAPED in outputs["show"]
    assert [worker, "low", "speed"] in [row[:3] for row in rows["slow"]]
    assert ["rank", "2", worker, "low"] in [row[:4] for row in rows["slow"]]
    assert [worker, "+0.0%"] in [row[:2] for row in rows["compare"]]
    assert [worker, "OK", "2"] in [row[:3] for row in rows["history"]]
    # The records carry the name as it is.
    status, text, _ = run("show", "--json", new)
    (record,) = json.loads(text)
    assert record["phases"]["low_speed"]["workers"][1]["host"] == "node-b" + ESCAPE


LONG_HOST = "n" * 2500 + "-" + "7" * 2499


@pytest.mark.parametrize("arguments", [
    ["plot", "{file}", "-o", "{tmp}/chart.png"],
    ["plot", "{file}", "-o", "{tmp}/chart.svg"],
    ["plot", "{file}", "--max-bars", "1", "--threshold", "1", "-o", "{tmp}/chart.svg"],
    ["history", "{file}", "{later}", "--plot", "{tmp}/chart.png"],
    ["history", "{file}", "{later}", "--plot", "{tmp}/chart.svg"],
], ids=["png", "svg", "distribution", "heat map png", "heat map svg"])
def test_a_host_name_of_5000_characters_is_shortened_on_a_chart(tmp_path, arguments):
    """The font rasteriser overflows on a label of thousands of characters."""
    data = GOOD.read_bytes().replace(b"@node-b ", b"@" + LONG_HOST.encode() + b" ")
    (tmp_path / RESULTS_NAME).write_bytes(data)
    later = tmp_path / RESULTS_NAME.replace(".05 ", ".12 ")
    later.write_bytes(data)
    status, _, errors = run(*[argument.format(tmp=tmp_path, file=tmp_path / RESULTS_NAME,
                                              later=later) for argument in arguments])
    assert (status, errors) == (0, [])
    chart = tmp_path / os.path.basename(arguments[-1])
    if chart.suffix == ".png":
        png_size(chart.read_bytes())
        return
    _, texts = svg_root_and_texts(chart)
    shortened = "n" * 30 + "\u2026" + "7" * 29
    assert {shortened + " (2)", shortened} & set(texts), texts
    assert not [text for text in texts if len(text) > 130]


def test_a_drawing_failure_is_one_line(tmp_path, monkeypatch, capsys):
    """Whatever the drawing library raises, the chart is one line and status 1."""
    from matplotlib.figure import Figure
    from vellastron_report import cli

    def overflow(*_, **__):
        raise RuntimeError("In draw_glyphs_to_bitmap: raster overflow")

    monkeypatch.setattr(Figure, "savefig", overflow)
    chart = tmp_path / "chart.png"
    assert cli.main(["plot", str(GOOD), "-o", str(chart)]) == 1
    assert capsys.readouterr().err == ("vellastron-report: cannot draw %s: In "
                                       "draw_glyphs_to_bitmap: raster overflow\n" % chart)
    assert not chart.exists()


# Rates at the edge of a double: an axis around them would overflow.
HUGE_RATES = ["1e308", "-1e308", "1.79769e+308", "-1.79769e+308"]


@pytest.mark.parametrize("rate", HUGE_RATES)
@pytest.mark.parametrize("chart, options", [("chart.svg", []), ("chart.png", []),
                                            ("chart.svg", ["--max-bars", "1"])],
                         ids=["svg", "png", "distribution"])
def test_a_rate_beyond_an_axis_is_written_not_drawn(tmp_path, rate, chart, options):
    huge = tmp_path / "huge.txt"
    huge.write_bytes(with_line(45, b"17.2074", rate.encode()))
    other = tmp_path / "other.txt"
    other.write_bytes(with_line(42, b"22.3696", b"-" + rate.lstrip("-").encode()))
    status, _, errors = run("plot", huge, other, GOOD, *options, "-o", tmp_path / chart)
    # Neither a failure nor the drawing library's warnings.
    assert (status, errors) == (0, [])
    if chart.endswith(".png"):
        png_size((tmp_path / chart).read_bytes())
        return
    _, texts = svg_root_and_texts(tmp_path / chart)
    figures = ["%g" % float(rate), "%g" % -abs(float(rate))]
    if options:
        # Off the curve, named in the low speed panel of each row (a line
        # of SVG text each).
        assert texts.count("not drawn:") == 2
        assert {"node-b (2) " + figures[0], "node-a (1) " + figures[1]} <= set(texts)
    else:
        # Beside the bar's place.
        assert {" " + figure for figure in figures} <= set(texts)


# --- endless and huge inputs ------------------------------------------------------

# Writes its first argument once and its second for ever (both hexadecimal),
# until the reader goes away.
PRODUCER = """
import sys
out = sys.stdout.buffer
out.write(bytes.fromhex(sys.argv[1]))
block = bytes.fromhex(sys.argv[2]) * (65536 // len(bytes.fromhex(sys.argv[2])) + 1)
while True:
    out.write(block)
"""


def run_on_endless_input(head, repeated, *arguments):
    """The command on /dev/stdin, fed head and then repeated without end."""
    producer = subprocess.Popen([sys.executable, "-c", PRODUCER, head.hex(), repeated.hex()],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
    try:
        return run(*(arguments or ("show", "--json")), "/dev/stdin", stdin=producer.stdout)
    finally:
        producer.stdout.close()
        producer.kill()
        producer.wait()


def console_until_closing_line():
    data = CONSOLE.read_bytes()
    return data[:data.index(b"\nPress Enter") + 1]


ENDLESS = [
    ("text without a banner", b"", b"a line of some other log\n", 1,
     "not a results file: no 'Koravel :: Vellastron Benchmark MultiProcessor Memory' banner "
     "line within its first 1001 lines"),
    ("one endless line", b"", b"x", 1, "a line longer than any line of a report (more than "
     "65536 characters): not a results file"),
    ("a report, then one endless line", b"\n".join(good_lines()[:30]) + b"\n", b"7", 31,
     "a line longer than any line of a report"),
    ("endless blank lines", b"", b"\r\n", 1001, "more than 1000 blank lines in a row"),
    ("a report cut by other text", b"\n".join(good_lines()[:30]) + b"\n",
     b"other text\n", 31, "expected the allocation power phase's total, found 'other text'"),
    ("a report, then endless text", GOOD.read_bytes(), b"more\n", 80,
     "unexpected text after the end of the report: 'more'"),
    ("NUL bytes", b"", b"\0", 1, "not a text file (NUL byte)"),
    ("UTF-16 text without a banner", "\ufeff".encode("utf-16-le"),
     "some text\r\n".encode("utf-16-le"), 1, "not a results file"),
]


@pytest.mark.parametrize("head, repeated, line, message", [case[1:] for case in ENDLESS],
                         ids=[case[0] for case in ENDLESS])
def test_an_endless_input_that_is_no_report_ends_with_a_bad_line(head, repeated, line, message):
    status, stdout, errors = run_on_endless_input(head, repeated)
    assert status == 2 and stdout == "[]\n"
    assert len(errors) == 1, errors
    assert errors[0].startswith("vellastron-report: /dev/stdin:%d: %s" % (line, message))


def test_a_console_log_is_read_up_to_its_closing_line_only():
    status, stdout, errors = run_on_endless_input(console_until_closing_line(), b"anything\n")
    assert (status, errors) == (0, [])
    (record,) = json.loads(stdout)
    assert (record["source"], record["host"]) == ("console log", "node-00")


def test_dev_zero_is_not_text():
    status, _, errors = run("show", "/dev/zero")
    assert (status, errors) == (2, ["vellastron-report: /dev/zero:1: not a text file (NUL byte)"])


# --- the launchers' messages in a console log -------------------------------------

OPEN_MPI = (DATA / "openmpi-warning.log").read_bytes()
UCX = (DATA / "mpich-ucx-warning.log").read_bytes()
SRUN = (b"srun: Warning: can't honor --ntasks-per-node set to 2 which doesn't match the "
        b"requested tasks 3 with the number of requested nodes 3. Ignoring --ntasks-per-node.\n")
# UCX pads the process id to five places: a shorter one leaves a blank
# inside the brackets.
UCX_SHORT_PID = (b"[1797088645.430627] [vm:7470 :0]          parser.c:1908 UCX  WARN  unused env "
                 b"variable: UCX_NOSUCH_SETTING (set UCX_WARN_UNUSED_ENV_VARS=n to suppress this "
                 b"warning)\n")
MESSAGES = {"Open MPI": OPEN_MPI, "MPICH over UCX": UCX, "UCX, a short process id": UCX_SHORT_PID,
            "srun": SRUN,
            "all three, twice": (OPEN_MPI + UCX + SRUN) * 2}

# Where a message lands: before the line that starts so.
PLACES = {
    "before the banner": b"Koravel ::",
    "between the banner and the process count": b"Thread(s): 4",
    "between a worker's two lines": b"Thread:1 @node-a It was: 33.5544",
    "between two workers": b"Thread:3 @node-b The system spent: 0.78",
    "amid a phase's summary": b"Multi-Thread Improvements: 1.82051",
    "before the closing line": b"Results have been saved",
}


def inserted(data, before, message):
    lines = data.split(b"\n")
    index = next(i for i, line in enumerate(lines) if line.startswith(before))
    return b"\n".join(lines[:index]) + b"\n" + message + b"\n".join(lines[index:])


def figures(record):
    return {key: value for key, value in record.items() if key != "file"}


@pytest.mark.parametrize("message", MESSAGES.values(), ids=MESSAGES.keys())
@pytest.mark.parametrize("before", PLACES.values(), ids=PLACES.keys())
def test_a_launcher_message_anywhere_in_a_console_log_is_skipped(tmp_path, message, before):
    noisy = tmp_path / "noisy.log"
    noisy.write_bytes(inserted(CONSOLE.read_bytes(), before, message))
    status, stdout, errors = run("show", "--json", CONSOLE, noisy)
    assert (status, errors) == (0, [])
    clean, read = json.loads(stdout)
    assert figures(read) == figures(clean)


NOT_LAUNCHER_MESSAGES = [
    ("a line of other text", CONSOLE, b"Thread:1 @node-a It was: 33.5544", b"some other text\n",
     31, "expected worker 1's rate line ('Thread:1 @node-a It was: ...'), found 'some other "
     "text'"),
    ("a line of dashes that nothing closes", CONSOLE, b"Thread:1 @node-a The system spent: 0.75",
     b"-" * 74 + b"\n" + b"text\n" * 250, 46, "a line of dashes that opens no launcher message"),
    ("Open MPI's report of a failed process", CONSOLE,
     b"Thread:1 @node-a The system spent: 0.75",
     b"[vm:00937] *** An error occurred in MPI_Init_thread\n", 46,
     "expected the lines of worker 1 of 3 ('Thread:1 @HOST ... Secs.'), found '[vm:00937] ***"),
    ("a launcher message in a results file", GOOD, b"Thread:1 @node-a The spent: 0.75", OPEN_MPI,
     41, "expected the lines of worker 1 of 3 ('Thread:1 @HOST ... Secs.'), found "
     "'[vm:23826] [[12780,0],0] ORTE_ERROR_LOG"),
]


@pytest.mark.parametrize("original, before, text, line, message",
                         [case[1:] for case in NOT_LAUNCHER_MESSAGES],
                         ids=[case[0] for case in NOT_LAUNCHER_MESSAGES])
def test_other_lines_are_still_errors(tmp_path, original, before, text, line, message):
    damaged = tmp_path / "damaged.log"
    damaged.write_bytes(inserted(original.read_bytes(), before, text))
    status, _, errors = run("show", damaged)
    assert status == 2
    assert len(errors) == 1 and errors[0].startswith("vellastron-report: %s:%d: %s"
                                                     % (damaged, line, message)), errors


def test_a_real_launcher_warning_amid_a_real_console_log(launcher, tmp_path):
    """A job that makes the launcher warn, on this machine's launcher: its
    messages (Open MPI writes them on standard error, UCX under MPICH on
    standard output, before the report) spliced into the middle of its
    console output too."""
    provoke = {"openmpi": {"OMPI_MCA_btl_tcp_if_include": "nosuch0"},
               "mpich": {"UCX_NOSUCH_SETTING": "1"}}[launcher.flavour]
    job = launcher.run(tmp_path, 2, names={0: "node-00", 1: "node-a"}, extra=provoke)
    lines = job.console.split("\n")
    banner = next(i for i, line in enumerate(lines) if line.startswith("Koravel ::"))
    messages = job.stderr + "".join(line + "\n" for line in lines[:banner] if line)
    # Open MPI frames its warning with dashes; on a loaded machine its help
    # system may fail first and write ORTE_ERROR_LOG lines instead, which are
    # launcher lines to skip as well.
    expected = ("-" * 74, "ORTE_ERROR_LOG") if launcher.flavour == "openmpi" else ("UCX  WARN",)
    assert any(text in messages for text in expected), messages
    middle = next(i for i, line in enumerate(lines) if line.startswith("Thread:1 @node-a It was"))
    clean, noisy = tmp_path / "clean.log", tmp_path / "noisy.log"
    clean.write_text(job.console)
    noisy.write_text("\n".join(lines[:middle]) + "\n" + messages + "\n".join(lines[middle:]))
    status, stdout, errors = run("show", "--json", clean, noisy)
    assert (status, errors) == (0, [])
    clean_record, noisy_record = json.loads(stdout)
    assert figures(noisy_record) == figures(clean_record)
    assert len(noisy_record["phases"]["low_speed"]["workers"]) == 1
