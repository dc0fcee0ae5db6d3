"""Reading what vellastron-memory writes: its results file, or a saved copy
of its console output.

Both carry the same report: the banner, the process count, the root's
baseline of the three kernels and, when the job had workers, the three
cluster phases with one block of lines per worker and a summary. The console
adds a few lines of its own around the report and words some lines
differently; both wordings are accepted wherever they occur.

A file that cannot be read as such a report raises InputError, which names the
file and the line. A file is read a piece at a time and only as far as it can
still be a report: reading stops at the first line that cannot belong to one
and at a line longer than any line of a report, and in a console log at the
line that names the results file. A huge file that is not a report, or a
device without end, costs little.
"""

import codecs
import datetime
import math
import os
import re
import stat
from typing import BinaryIO, Dict, Iterator, Match, Optional, Pattern, Tuple

from .files import RESULTS_PREFIX, RESULTS_SUFFIX
from .model import PHASES, Measurement, Phase, PhaseKind, Run, Summary, Worker
from .paths import shown_path


class InputError(Exception):
    """A file that is not a complete report. str() gives the one-line message."""

    def __init__(self, path: str, line: Optional[int], message: str) -> None:
        super().__init__(message)
        self.path = path
        self.line = line
        self.message = message

    def __str__(self) -> str:
        if self.line is None:
            return "%s: %s" % (shown_path(self.path), self.message)
        return "%s:%d: %s" % (shown_path(self.path), self.line, self.message)


# --- figures -----------------------------------------------------------------

_NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")
_INFINITY = re.compile(r"([-+]?)(?:inf|infinity|1\.#inf0*)", re.IGNORECASE)
_NOT_A_NUMBER = re.compile(r"[-+]?(?:nan(?:\([0-9a-z_]*\))?|1\.#(?:ind|qnan|snan)0*)",
                           re.IGNORECASE)
# "%g" writes at most 13 characters ("-1.23457e+308"); other spellings of a
# double need no more than 17 significant digits. Anything longer is no
# figure the benchmark wrote.
FIGURE_LENGTH = 40


def parse_figure(text: str) -> Optional[float]:
    """A figure as a C library prints a double ("%g" and the like): plain or
    scientific notation, infinity and not-a-number, including the forms of
    Microsoft's older runtime (1.#INF, 1.#IND, 1.#QNAN). None when it is none
    of these, or longer than FIGURE_LENGTH characters."""
    if len(text) > FIGURE_LENGTH:
        return None
    if _NUMBER.fullmatch(text):
        return float(text)
    match = _INFINITY.fullmatch(text)
    if match:
        return -math.inf if match.group(1) == "-" else math.inf
    if _NOT_A_NUMBER.fullmatch(text):
        return math.nan
    return None


# --- the results file name ---------------------------------------------------

_RESULTS_NAME = re.compile(
    re.escape(RESULTS_PREFIX) + r"(?P<host>.*) @ local date "
    r"(?P<Y>\d{4})\.(?P<m>\d\d)\.(?P<d>\d\d) time (?P<H>\d\d)\.(?P<M>\d\d)\.(?P<S>\d\d)"
    r"(?: \(\d+\))?" + re.escape(RESULTS_SUFFIX))


def name_details(name: str) -> Tuple[Optional[str], Optional[datetime.datetime]]:
    """(host, start time) from a results file name, or (None, None) when the
    name is not one the benchmark gives. A second run within the same second
    gets " (2)" and so on before ".txt"."""
    match = _RESULTS_NAME.fullmatch(name)
    if not match:
        return None, None
    try:
        year, month, day, hour, minute, second = (int(match.group(part)) for part in "YmdHMS")
        started = datetime.datetime(year, month, day, hour, minute, second)
    except ValueError:
        started = None
    return match.group("host"), started


# --- reading a file a line at a time ----------------------------------------

# No line of a report is longer: the longest is the console's closing line
# with the results file's full path (at most 4096 bytes); a worker's line
# holds a processor name of a few hundred bytes at most.
MAX_LINE = 65536
# A report has a few blank lines in a row, twice as many when a copy doubled
# them; more than this is no report.
MAX_BLANK_RUN = 1000
_CHUNK = 65536


class _Lines:
    """The lines of an open file, read and decoded as they are asked for,
    without their line ends and trailing blanks. A line that is not text, or
    is longer than MAX_LINE, raises InputError once it is reached; nothing
    beyond the line asked for is read (but the rest of its chunk)."""

    def __init__(self, path: str, stream: BinaryIO) -> None:
        self.path = path
        self._stream = stream
        self._texts = self._generate()
        self._blank_run = 0
        self.number = 0   # of the last line read

    def next(self) -> Optional[Tuple[int, str]]:
        """(line number, text) of the next line, or None at the end of the file."""
        text = next(self._texts, None)
        if text is None:
            return None
        self.number += 1
        if text:
            self._blank_run = 0
        else:
            self._blank_run += 1
            if self._blank_run > MAX_BLANK_RUN:
                raise InputError(self.path, self.number, "more than %d blank lines in a row: "
                                 "not a results file" % MAX_BLANK_RUN)
        return self.number, text

    def _read(self) -> bytes:
        try:
            return self._stream.read(_CHUNK)
        except OSError as failure:
            raise InputError(self.path, None, "cannot read: %s" % (failure.strerror or failure))

    def _generate(self) -> Iterator[str]:
        head = b""
        while len(head) < 4:
            more = self._read()
            if not more:
                break
            head += more
        if head.startswith(codecs.BOM_UTF16_LE) or head.startswith(codecs.BOM_UTF16_BE):
            # A console log saved by a Windows shell that writes UTF-16.
            return self._utf16_lines(head)
        if head.startswith(codecs.BOM_UTF8):
            head = head[len(codecs.BOM_UTF8):]
        return self._utf8_lines(head)

    def _too_long(self, number: int) -> InputError:
        return InputError(self.path, number, "a line longer than any line of a report "
                          "(more than %d characters): not a results file" % MAX_LINE)

    def _utf8_text(self, number: int, raw: bytes) -> str:
        if len(raw) > MAX_LINE:
            raise self._too_long(number)
        nul = raw.find(b"\0")
        try:
            text = raw[:nul if nul >= 0 else len(raw)].decode("utf-8")
        except UnicodeDecodeError as failure:
            raise InputError(self.path, number, "not UTF-8 text (byte 0x%02x)"
                             % raw[failure.start])
        if nul >= 0:
            raise InputError(self.path, number, "not a text file (NUL byte)")
        return text.rstrip(" \t\r")

    def _utf8_lines(self, pending: bytes) -> Iterator[str]:
        # UTF-8 keeps the byte of a line end out of every other character,
        # so the bytes split into lines before they are decoded, and a
        # decoding error names its line.
        number = 0
        while True:
            start = 0
            end = pending.find(b"\n")
            while end >= 0:
                number += 1
                yield self._utf8_text(number, pending[start:end])
                start = end + 1
                end = pending.find(b"\n", start)
            pending = pending[start:]
            if len(pending) > MAX_LINE or b"\0" in pending:
                # The line is bad whatever follows: no need to read on.
                self._utf8_text(number + 1, pending)
            more = self._read()
            if not more:
                break
            pending += more
        if pending:
            yield self._utf8_text(number + 1, pending)

    def _utf16_text(self, number: int, text: str) -> str:
        if len(text) > MAX_LINE:
            raise self._too_long(number)
        if "\0" in text:
            raise InputError(self.path, number, "not a text file (NUL byte)")
        return text.rstrip(" \t\r")

    def _utf16_lines(self, data: bytes) -> Iterator[str]:
        decoder = codecs.getincrementaldecoder("utf-16")()
        number = 0
        pending = ""
        while True:
            try:
                pending += decoder.decode(data, final=not data)
            except UnicodeDecodeError:
                raise InputError(self.path, number + 1, "not readable as UTF-16 text despite "
                                 "its byte order mark")
            lines = pending.split("\n")
            pending = lines.pop()
            for text in lines:
                number += 1
                yield self._utf16_text(number, text)
            if len(pending) > MAX_LINE or "\0" in pending:
                self._utf16_text(number + 1, pending)
            if not data:
                break
            data = self._read()
        if pending:
            yield self._utf16_text(number + 1, pending)


# --- the report's lines -------------------------------------------------------

BANNER_START = "Koravel :: Vellastron Benchmark MultiProcessor Memory"
_PROCESSES = re.compile(r"Thread\(s\): (\S+)")
# Ranks and process counts: an MPI rank is an int, at most 10 digits.
_COUNT = re.compile(r"\d{1,10}")
_SPENT = r"(?:This thread spent|The system spent|The spent): (\S+) Secs\."
_BASELINE_SPENT = re.compile(_SPENT)
_WORKER_SPENT = re.compile(r"Thread:(-?\d{1,10}) @(.*) " + _SPENT)
_MEGABYTES = re.compile(r"Conventionally, it was: (\S+) MB/sec\.")
_IMPROVEMENT = re.compile(r"Multi-Thread Improvements: (\S+) times\.")
# The console's average line says "Millions Millions Executions", the file's
# "Millions Allocations" in every phase; the file has two blanks before "was".
_AVERAGE = re.compile(r"Among all nodes, the average per thread {1,2}was: (\S+) "
                      r"Millions (?:Millions Executions|Executions|Allocations)/sec\.")
_SAVED = re.compile(r"Results (?:have been saved in a file and you can find it at|"
                    r"could not be saved in a file at): (.*)")
# The benchmark's own diagnostics on standard error, which a saved console
# log may have mixed in.
_DIAGNOSTIC_PREFIX = "vellastron-memory: "

# What the launchers and their transports write on the same terminal, which
# a saved console log may hold anywhere. Open MPI frames its help messages
# (warnings among them) between two lines of dashes and, once one has been
# shown, sums up the same message of the other processes in a line of its
# own; its runtime may log a line about showing one. UCX, which Debian's
# MPICH speaks through, writes one line per warning; srun, which starts
# MPICH's processes under Slurm, one line too.
_LAUNCHER_FRAME = re.compile(r"-{20,}")
_LAUNCHER_LINE = re.compile(
    r"\[[^\]\s]+:\d+\] \d+ more process(?:es)? ha(?:s|ve) sent help message \S+ / .*"
    r"|\[[^\]\s]+:\d+\] Set MCA parameter \"\w+\" to 0 to see all help / error messages"
    r"|\[[^\]\s]+:\d+\] \[\[\d+,\d+\],\d+\] ORTE_ERROR_LOG: .*"
    r"|\[\d+\.\d+\] \[[^\]\n]+\] +\S+:\d+ +UCX +WARN .*"
    r"|srun: Warning: .*")
# The longest framed message that is skipped; a frame still open after it
# is no launcher's.
_LAUNCHER_MESSAGE_LINES = 200

# Lines with text between the console's banner and its process count: the
# rights notice and the support contact, with room for a few more.
_CONSOLE_HEADER_LINES = 4
# Lines with text before the banner of a console log that are neither the
# benchmark's nor the launcher's: the command line that scripts/run.sh
# prints, a batch system's notes. A file without a banner by then is not a
# report.
_PREAMBLE_LINES = 1000

_REFUSALS = (
    ("The number of threads has reached the limits",
     "the job was refused: more processes than the benchmark accepts"),
    ("MPI do not Support Multiple thread",
     "the job was refused: the MPI library lacks multiple-thread support"),
)


def _rate_pattern(unit: str) -> Pattern[str]:
    return re.compile(r"It was: (\S+) Millions %s/sec\." % unit)


def _overall_pattern(unit: str) -> Pattern[str]:
    return re.compile(r"Overall, [iI]t was: (\S+) Millions %s/sec\." % unit)


def _shorten(text: str, limit: int = 60) -> str:
    return text if len(text) <= limit else text[:limit - 3] + "..."


class _Reader:
    """Walks the lines of one report. Blank lines carry no figures and are
    skipped wherever they stand, so a copy whose blank lines were lost or
    doubled still reads; so are, in a console log, the benchmark's
    diagnostics and the launchers' messages."""

    def __init__(self, path: str, lines: _Lines) -> None:
        self.path = path
        self.lines = lines
        self.console = False
        self.where = "in the banner"

    def error(self, line_number: int, message: str) -> InputError:
        return InputError(self.path, line_number, message)

    def noise(self, number: int, text: str) -> bool:
        """Whether a console log's line is no part of the report: one of the
        benchmark's diagnostics or a launcher's message. A framed message is
        read up to its closing frame (or the end of the file)."""
        if text.startswith(_DIAGNOSTIC_PREFIX) or _LAUNCHER_LINE.fullmatch(text):
            return True
        if not _LAUNCHER_FRAME.fullmatch(text):
            return False
        for _ in range(_LAUNCHER_MESSAGE_LINES):
            line = self.lines.next()
            if line is None or _LAUNCHER_FRAME.fullmatch(line[1]):
                return True
        raise self.error(number, "a line of dashes that opens no launcher message: no closing "
                         "line of dashes within %d lines" % _LAUNCHER_MESSAGE_LINES)

    def next_line(self, what: str) -> Tuple[int, str]:
        """The next line with text, as (line number, text); at the end of the
        file the report is cut short."""
        while True:
            line = self.lines.next()
            if line is None:
                raise self.error(max(self.lines.number, 1),
                                 "truncated: ends %s, before %s" % (self.where, what))
            number, text = line
            if text == "" or (self.console and self.noise(number, text)):
                continue
            return line

    def expect(self, pattern: Pattern[str], what: str) -> Tuple[int, Match[str]]:
        number, text = self.next_line(what)
        match = pattern.fullmatch(text)
        if not match:
            raise self.error(number, "expected %s, found %r" % (what, _shorten(text)))
        return number, match

    def expect_text(self, expected: str) -> None:
        self.expect(re.compile(re.escape(expected)), repr(expected))

    def figure(self, number: int, text: str, what: str) -> float:
        value = parse_figure(text)
        if value is None:
            too_long = " (%d characters)" % len(text) if len(text) > FIGURE_LENGTH else ""
            raise self.error(number, "bad number %r in %s%s"
                             % (_shorten(text, 30), what, too_long))
        return value

    def expect_figure(self, pattern: Pattern[str], what: str) -> float:
        number, match = self.expect(pattern, what)
        return self.figure(number, match.group(1), what)

    # -- the blocks of the report --

    def banner(self) -> None:
        """Reads up to the banner line. What stands before it in a console log
        is skipped, up to _PREAMBLE_LINES lines of text."""
        first_text = None
        unknown = 0
        while True:
            line = self.lines.next()
            if line is None:
                if first_text is None:
                    raise self.error(1, "empty: not a results file")
                raise self.error(first_text, "not a results file: no '%s' banner line"
                                 % BANNER_START)
            number, text = line
            if text == "":
                continue
            if text.startswith(BANNER_START):
                # The results file starts with the banner; the console with a
                # blank line, and a log may hold what came before the run.
                self.console = number > 1
                return
            for marker, message in _REFUSALS:
                if marker in text:
                    raise self.error(number, message)
            if first_text is None:
                first_text = number
            if self.noise(number, text):
                continue
            unknown += 1
            if unknown > _PREAMBLE_LINES:
                raise self.error(first_text, "not a results file: no '%s' banner line within "
                                 "its first %d lines" % (BANNER_START, number))

    def processes(self) -> int:
        """The process count. The results file has it right after the banner,
        the console after its notice and contact lines."""
        what = "the line 'Thread(s): N'"
        first = line = self.next_line(what)
        for _ in range(_CONSOLE_HEADER_LINES):
            if line[1].startswith("Thread(s):"):
                break
            try:
                line = self.next_line(what)
            except InputError:
                break
        if not line[1].startswith("Thread(s):"):
            line = first
        elif line is not first:
            self.console = True
        number, text = line
        match = _PROCESSES.fullmatch(text)
        if not match:
            raise self.error(number, "expected %s, found %r" % (what, _shorten(text)))
        count = match.group(1)
        if not _COUNT.fullmatch(count) or int(count) < 1:
            raise self.error(number, "bad process count %r" % _shorten(count, 30))
        self.expect_text("Force to be single thread.")
        return int(count)

    def baseline(self) -> Dict[str, Measurement]:
        figures = {}
        for kind in PHASES:
            self.where = "in the root's %s measurement" % kind.name
            self.expect_text(kind.title)
            seconds = self.expect_figure(_BASELINE_SPENT, "the root's %s seconds" % kind.name)
            millions = self.expect_figure(_rate_pattern(kind.unit),
                                          "the root's %s rate" % kind.name)
            mb = None
            if kind.has_mb:
                mb = self.expect_figure(_MEGABYTES, "the root's %s MB/sec" % kind.name)
            figures[kind.key] = Measurement(seconds, millions, mb)
        self.where = "after the root's baseline"
        return figures

    def phase(self, kind: PhaseKind, processes: int) -> Phase:
        workers_expected = processes - 1
        self.expect_text("Multi-Thread Enabled:")
        self.where = "at the start of the %s phase" % kind.name
        self.expect_text(kind.title)
        workers = []
        rate_pattern = _rate_pattern(kind.unit)
        for rank in range(1, processes):
            what = "the lines of worker %d of %d" % (rank, workers_expected)
            number, text = self.next_line(what)
            match = _WORKER_SPENT.fullmatch(text)
            if not match:
                raise self.error(number, "expected %s ('Thread:%d @HOST ... Secs.'), found %r"
                                 % (what, rank, _shorten(text)))
            if int(match.group(1)) != rank:
                raise self.error(number, "expected %s, found worker %s"
                                 % (what, match.group(1)))
            host = match.group(2)
            seconds = self.figure(number, match.group(3), "worker %d's seconds" % rank)
            self.where = "in the %s phase in the lines of worker %d of %d" % (
                kind.name, rank, workers_expected)
            label = "Thread:%d @%s " % (rank, host)
            what = "worker %d's rate line (%r)" % (rank, _shorten(label, 40) + "It was: ...")
            number, text = self.next_line(what)
            match = rate_pattern.fullmatch(text[len(label):]) if text.startswith(label) else None
            if not match:
                raise self.error(number, "expected %s, found %r" % (what, _shorten(text)))
            millions = self.figure(number, match.group(1), "worker %d's rate" % rank)
            mb = None
            if kind.has_mb:
                mb = self.expect_figure(_MEGABYTES, "worker %d's MB/sec" % rank)
            workers.append(Worker(rank, host, seconds, millions, mb))
            self.where = "in the %s phase after worker %d of %d" % (
                kind.name, rank, workers_expected)
        self.where = "in the %s phase's summary" % kind.name
        total = self.expect_figure(_overall_pattern(kind.unit),
                                   "the %s phase's total" % kind.name)
        total_mb = None
        if kind.has_mb:
            total_mb = self.expect_figure(_MEGABYTES, "the %s phase's total MB/sec" % kind.name)
        improvement = self.expect_figure(_IMPROVEMENT,
                                         "the %s phase's improvement" % kind.name)
        average = self.expect_figure(_AVERAGE, "the %s phase's average" % kind.name)
        average_mb = None
        if kind.has_mb:
            average_mb = self.expect_figure(_MEGABYTES,
                                            "the %s phase's average MB/sec" % kind.name)
        self.where = "after the %s phase" % kind.name
        return Phase(kind, workers, Summary(total, total_mb, improvement, average, average_mb))

    def closing(self) -> Optional[str]:
        """What follows the report: nothing in a results file; in a console log
        the line that names the results file (its name tells the host and the
        start time) and then anything, which is not read."""
        while True:
            line = self.lines.next()
            if line is None:
                return None
            number, text = line
            if text == "" or (self.console and self.noise(number, text)):
                continue
            if self.console:
                match = _SAVED.fullmatch(text)
                return match.group(1) if match else None
            raise self.error(number, "unexpected text after the end of the report: %r"
                             % _shorten(text))


def parse_stream(path: str, stream: BinaryIO) -> Run:
    """The Run that the report in an open binary stream describes;
    InputError otherwise. Reads only as far as it must."""
    reader = _Reader(path, _Lines(path, stream))
    reader.banner()
    processes = reader.processes()
    baseline = reader.baseline()
    phases = [reader.phase(kind, processes) for kind in PHASES] if processes > 1 else []
    saved_path = reader.closing()

    host, started = name_details(shown_path(os.path.basename(path)))
    if host is None and saved_path:
        saved_name = re.split(r"[\\/]", saved_path)[-1]
        host, started = name_details(saved_name)
    return Run(path=path, source="console log" if reader.console else "results file",
               host=host, started=started, processes=processes,
               baseline=baseline, phases=phases)


_KINDS = ((stat.S_ISDIR, "a folder"), (stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


class NotRegularFile(OSError):
    """A file that is not a regular file, where only one is read."""


def _kind(mode: int) -> str:
    return next((kind for test, kind in _KINDS if test(mode)), "another kind of file")


def open_regular(path: str) -> BinaryIO:
    """path opened for reading in binary if it is a regular file (or a link
    to one); NotRegularFile otherwise. A FIFO or a device is never read, and
    opening never waits for a FIFO's writer."""
    mode = os.stat(path).st_mode
    if not stat.S_ISREG(mode):
        raise NotRegularFile("not a regular file (%s)" % _kind(mode))
    # The flags that a system lacks (Windows has no O_NONBLOCK, POSIX no
    # O_BINARY) are 0.
    flags = os.O_RDONLY
    for name in ("O_NONBLOCK", "O_NOCTTY", "O_BINARY"):
        flags |= getattr(os, name, 0)
    descriptor = os.open(path, flags)
    # What the name stands for now, not what it stood for a moment ago.
    mode = os.fstat(descriptor).st_mode
    if not stat.S_ISREG(mode):
        os.close(descriptor)
        raise NotRegularFile("not a regular file (%s)" % _kind(mode))
    return os.fdopen(descriptor, "rb")


def open_input(path: str, regular_only: bool = False) -> BinaryIO:
    """An input opened for reading only; InputError when it cannot be. With
    regular_only (a file found in a folder, not named by the user) anything
    but a regular file is refused unread: a FIFO would wait for ever."""
    try:
        return open_regular(path) if regular_only else open(path, "rb")
    except NotRegularFile as failure:
        raise InputError(path, None, "%s: left out" % failure)
    except OSError as failure:
        raise InputError(path, None, "cannot read: %s" % (failure.strerror or failure))


def read_run(path: str, regular_only: bool = False) -> Run:
    """Reads one file; InputError when it is unreadable or not a complete
    report (open_input says which files are refused unread)."""
    with open_input(path, regular_only) as stream:
        return parse_stream(path, stream)
