"""Finding, expanding and reading the commands' inputs.

An input is a results file or a saved console log, a folder to search for
results files (the fleet's commands), or a context record, which stands for
its results file. What cannot be used is named in Problems, in the order it
was met, each also handed on at once (the command line writes it on
standard error); reading goes on with the other inputs.

The commands that print workers read runs (model.Run); the fleet's
commands read digests (digest.Digest), the runs reduced as soon as they are
read, through the cache when there is one (cache.py)."""

import datetime
import glob
import io
import os
import stat
import sys
from typing import Callable, List, Optional, Sequence, Set, Tuple

from . import context, digest, history, scan
from .cache import Cache, identity_of
from .files import CONTEXT_SUFFIX, is_results_name
from .model import Run
from .parse import InputError, name_details, open_input, parse_stream, read_run
from .paths import shown_path

# A results file larger than this is read a line at a time (parse.py); the
# benchmark's largest, of 4096 processes, is a few MB.
SCAN_LIMIT = 64 * 1024 * 1024


class Problems(List[str]):
    """The messages about inputs that could not be used, in the order met;
    report, when given, gets each at once."""

    def __init__(self, report: Optional[Callable[[str], None]] = None) -> None:
        super().__init__()
        self._report = report

    def add(self, message: object) -> None:
        self.append(str(message))
        if self._report is not None:
            self._report(str(message))


# --- finding --------------------------------------------------------------------------

def expanded(paths: List[str]) -> List[str]:
    """The files named: on Windows, where cmd.exe and PowerShell hand a
    wildcard over as typed, each pattern is expanded here, in name order as a
    POSIX shell would, with Windows' wildcards only: "*" and "?" ("[" is a
    character of the name, as in a folder "runs [2024]"). A name that exists
    is taken as it is, and a pattern that matches nothing stays, to be
    reported as unreadable."""
    if sys.platform != "win32":
        return paths
    found = []
    for path in paths:
        matches = []
        if any(character in path for character in "*?") and not os.path.exists(path):
            matches = sorted(glob.glob(path.replace("[", "[[]")))
        found += matches or [path]
    return found


def results_files(directory: str, unreadable: Optional[List[OSError]] = None) -> List[str]:
    """The benchmark's results files under directory, at any depth, by path.
    unreadable, a list, gets the OSError of each folder that cannot be listed."""
    found = []
    for root, folders, names in os.walk(directory, onerror=(
            unreadable.append if unreadable is not None else None)):
        folders.sort()
        found += [os.path.join(root, name) for name in sorted(names) if is_results_name(name)]
    return found


def read_files(paths: Sequence[str]) -> List[str]:
    """Every file that the inputs would have read, folders searched: the
    results files and the context records beside them, which no output may
    replace."""
    found = []
    for path in paths:
        files = results_files(path) if os.path.isdir(path) else [path]
        for name in files:
            found.append(name)
            found.append(name[:-len(CONTEXT_SUFFIX)] if name.endswith(CONTEXT_SUFFIX)
                         else context.record_path(name))
    return found


def _identity(path: str) -> object:
    try:
        status = os.stat(path)
        return (status.st_dev, status.st_ino)
    except OSError:
        return os.path.normpath(path)


def paired(paths: Sequence[str], pairs: bool = True
           ) -> List[Tuple[Optional[str], Optional[str]]]:
    """The files to read for the paths given. A context record (RESULTS.context.json)
    is read with its results file: given beside it, as a glob such as
    results_* gives it, it is dropped; given alone, it stands for its results
    file. With pairs False (compare's OLD and NEW) it always stands for it.
    (path, None) to read, or (None, failure) for a record without its file."""
    given = set()
    for path in paths:
        if not path.endswith(CONTEXT_SUFFIX):
            given.add(_identity(path))
    chosen: List[Tuple[Optional[str], Optional[str]]] = []
    for path in paths:
        if not path.endswith(CONTEXT_SUFFIX):
            chosen.append((path, None))
            continue
        results = path[:-len(CONTEXT_SUFFIX)]
        if pairs and _identity(results) in given:
            continue
        if not os.path.exists(results):
            chosen.append((None, "%s: a context record whose results file is not there (%s)"
                           % (shown_path(path), shown_path(results))))
        else:
            chosen.append((results, None))
    return chosen


# --- reading runs -----------------------------------------------------------------------

def _with_context(path: str, problems: Problems) -> Optional[dict]:
    """The context record beside path. It only explains a run: a damaged one
    is reported, and the run is still used, with the exit status it has
    without it."""
    try:
        return context.load(path)
    except context.ContextError as failure:
        problems.add(failure)
        return None


def read_runs(paths: Sequence[str], problems: Problems, pairs: bool = True
              ) -> Tuple[List[Run], bool]:
    """The runs that could be read, in the order given, and whether any failed."""
    runs, failed = [], False
    for path, problem in paired(paths, pairs):
        if problem or path is None:
            problems.add(problem)
            failed = True
            continue
        try:
            run = read_run(path)
        except InputError as failure:
            problems.add(failure)
            failed = True
            continue
        run.context = _with_context(path, problems)
        runs.append(run)
    return runs, failed


def read_again(found: digest.Digest) -> Optional[Run]:
    """The whole run of a digest, with its context record, read again for
    the commands that show its workers; None when it cannot be read now."""
    try:
        run = read_run(found.path)
    except InputError:
        return None
    try:
        run.context = context.load(found.path)
    except context.ContextError:
        run.context = None
    return run


# --- reading digests ----------------------------------------------------------------------

def read_digest(path: str, regular_only: bool = False) -> digest.Digest:
    """The digest of one file, without its context; InputError as read_run.
    A regular file is read whole and scanned (scan.py); what the scan does
    not take, and any other kind of file, is parsed a line at a time."""
    with open_input(path, regular_only) as stream:
        try:
            status = os.fstat(stream.fileno())
            whole = stat.S_ISREG(status.st_mode) and status.st_size <= SCAN_LIMIT
            data = stream.read(SCAN_LIMIT + 1) if whole else b""
            if whole and len(data) > SCAN_LIMIT:
                whole = False
                stream.seek(0)
        except OSError as failure:
            raise InputError(path, None, "cannot read: %s" % (failure.strerror or failure))
        if not whole:
            return digest.digest(parse_stream(path, stream))
    found = _scanned(path, data)
    return found if found is not None else digest.digest(parse_stream(path, io.BytesIO(data)))


def _scanned(path: str, data: bytes) -> Optional[digest.Digest]:
    if b"\0" in data:
        return None
    try:
        text = data.decode("utf-8")
    except UnicodeDecodeError:
        return None
    figures = scan.scan(text)
    if figures is None:
        return None
    processes, baseline, phases = figures
    host, started = name_details(shown_path(os.path.basename(path)))
    return digest.scanned(path, host, started, processes, baseline, phases)


def _read_digests(paths: Sequence[str], problems: Problems, regular_only: Set[str],
                  store: Optional[Cache]) -> Tuple[List[digest.Digest], bool]:
    found, failed = [], False
    for path, problem in paired(paths):
        if problem or path is None:
            problems.add(problem)
            failed = True
            continue
        key = identity_of(path) if store is not None else None
        kept = store.get(path, key) if store is not None and key is not None else None
        if kept is not None:
            found.append(kept)
            continue
        try:
            reduced = read_digest(path, regular_only=path in regular_only)
        except InputError as failure:
            problems.add(failure)
            failed = True
            continue
        try:
            record = context.load(path)
        except context.ContextError as failure:
            # Used without it, and read again next time, to say so again.
            problems.add(failure)
            record, key = None, None
        digest.with_context(reduced, record)
        if store is not None and key is not None:
            reduced.key = key
            store.put(path, key, reduced)
        found.append(reduced)
    if store is not None:
        store.flush()
    return found, failed


def fleet(inputs: Sequence[str], problems: Problems, now: Optional[datetime.datetime] = None,
          store: Optional[Cache] = None) -> Tuple[List[digest.Digest], bool]:
    """The runs of a fleet's history as digests, oldest first, from files and
    folders, and whether any input failed. A run dated more than a day after
    now (a root whose clock was wrong) is one of them: it would pass for the
    latest check for good."""
    paths: List[str] = []
    failed, walked = False, set()
    for path in inputs:
        if not os.path.isdir(path):
            paths.append(path)
            continue
        unreadable: List[OSError] = []
        found = results_files(path, unreadable)
        # A folder that cannot be listed would hide its runs, and an older
        # run would pass for the latest.
        for failure in unreadable:
            problems.add("%s: cannot read this folder: %s"
                         % (shown_path(failure.filename or path), failure.strerror or failure))
            failed = True
        if not found and not unreadable:
            problems.add("%s: no results files in this folder" % shown_path(path))
            failed = True
        paths += found
        walked.update(found)
    digests, unread = _read_digests(paths, problems, walked, store)
    failed = failed or unread
    for reduced in digests:
        if reduced.started is None:
            problems.add("%s: no start time in its name or closing line: left out of the "
                         "history" % shown_path(reduced.path))
            failed = True
    now = now or datetime.datetime.now()
    future = history.in_future(digests, now)
    for reduced in future:
        assert reduced.started is not None
        problems.add("%s: dated %s, more than a day after the time of reading (%s): left out "
                     "of the history" % (shown_path(reduced.path), reduced.started.strftime(
                         "%Y-%m-%d %H:%M:%S"), now.strftime("%Y-%m-%d %H:%M:%S")))
        failed = True
    late = set(map(id, future))
    kept = [reduced for reduced in digests
            if reduced.started is not None and id(reduced) not in late]
    return history.in_order(kept), failed
