"""What the fleet's commands have read before: each results file's digest,
and the state of the verdicts' walk over the checks, kept in an SQLite
database so that a weekly run reads only the new files.

Where: --cache PATH, else $XDG_CACHE_HOME/vellastron/report.sqlite3, else
~/.cache/vellastron/report.sqlite3; --no-cache reads everything.

A digest is used only while its file is what it was: its key holds the
results file's and its context record's size, modification time, inode,
device and status change time (in nanoseconds), and the tool's identity (its
version, the digest's format, a hash of its own code, Python's version). A
file rewritten in place keeps its inode and may get its old modification
time back (touch -r, os.utime), but not its status change time, which
only the kernel sets; a file replaced gets a new inode; a file removed is
not read at all. A digest whose file's record could not be read is not
kept, so that each run says so again.

Two commands may run at once (a cron job and a person): the database is in
write-ahead mode, readers never wait, and a writer waits at most
LOCK_SECONDS. Whatever goes wrong with the cache (it cannot be opened, is
damaged, stays locked, lies on a read-only file system) is said in one line
on standard error, and the command reads the files directly: its output is
the same.

Entries are checked before use (a checksum), and are plain data (marshal),
never code; entries unused for KEEP_DAYS days are removed, and only the
WALKS_KEPT walks used last are kept.
"""

import hashlib
import marshal
import os
import sqlite3
import sys
import time
from typing import Any, Callable, List, Optional, Tuple

from . import digest
from .files import CONTEXT_SUFFIX
from .paths import shown_path
from .version import version

FILE_NAME = "report.sqlite3"
LOCK_SECONDS = 20.0
KEEP_DAYS = 180
WALKS_KEPT = 6
# Digests are written in transactions of this many.
BATCH = 64
SCHEMA = 1
_TABLES = (
    "CREATE TABLE IF NOT EXISTS files (path BLOB PRIMARY KEY, key TEXT NOT NULL, "
    "data BLOB NOT NULL, checksum BLOB NOT NULL, used INTEGER NOT NULL)",
    "CREATE TABLE IF NOT EXISTS walks (key TEXT PRIMARY KEY, data BLOB NOT NULL, "
    "checksum BLOB NOT NULL, used INTEGER NOT NULL)",
)


def default_path() -> str:
    """The cache's file in the user's cache folder."""
    base = os.environ.get("XDG_CACHE_HOME", "")
    if not os.path.isabs(base):   # unset, empty or relative: not to be used
        base = os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "vellastron", FILE_NAME)


def _stamp(path: str) -> str:
    status = os.stat(path)
    return "%d:%d:%d:%d:%d" % (status.st_size, status.st_mtime_ns, status.st_ino, status.st_dev,
                               status.st_ctime_ns)


def identity_of(path: str) -> Optional[str]:
    """The key of a results file and its context record as they are now;
    None when the file cannot be looked at (it is then read, and fails)."""
    try:
        results = _stamp(path)
    except OSError:
        return None
    try:
        record = _stamp(path + CONTEXT_SUFFIX)
    except FileNotFoundError:
        record = "none"
    except OSError:
        return None
    return "%s|%s|%s" % (results, record, tool_identity())


_tool: List[str] = []


def tool_identity() -> str:
    """What the tool is: its version, the digest's format, a hash of its own
    modules (a change of code is a change of tool, released or not), and
    Python's version."""
    if not _tool:
        code = hashlib.blake2b(digest_size=12)
        here = os.path.dirname(os.path.abspath(__file__))
        for name in sorted(os.listdir(here)):
            if name.endswith(".py"):
                try:
                    with open(os.path.join(here, name), "rb") as stream:
                        code.update(name.encode() + b"\0" + stream.read())
                except OSError:
                    pass
        _tool.append("%s/%d/%s/%d.%d/%d" % (version(), digest.FORMAT, code.hexdigest(),
                                            sys.version_info[0], sys.version_info[1],
                                            marshal.version))
    return _tool[0]


def _checksum(data: bytes) -> bytes:
    return hashlib.blake2b(data, digest_size=16).digest()


def _today() -> int:
    return int(time.time() // 86400)


class CacheError(Exception):
    pass


class Cache:
    """The cache at path; report gets the one line that says it is not used."""

    def __init__(self, path: str, report: Callable[[str], None]) -> None:
        self.path = path
        self._report = report
        self._connection: Optional[sqlite3.Connection] = None
        self._broken = False
        self._pending: List[Tuple[bytes, str, bytes, bytes]] = []
        self._touched: List[bytes] = []

    # -- the database --

    def _fail(self, failure: Any, writing: bool = False) -> None:
        if not self._broken:
            self._broken = True
            reason = getattr(failure, "strerror", None) or str(failure) or type(failure).__name__
            self._report("cache %s not %s: %s%s" % (
                shown_path(self.path), "updated" if writing else "used", reason,
                "" if writing else "; reading the files directly"))
        self._pending = []
        if self._connection is not None:
            try:
                self._connection.close()
            except sqlite3.Error:
                pass
            self._connection = None

    def _database(self) -> Optional[sqlite3.Connection]:
        if self._broken:
            return None
        if self._connection is None:
            try:
                self._connection = self._open()
            except (sqlite3.Error, OSError, CacheError) as failure:
                self._fail(failure)
        return self._connection

    def _open(self) -> sqlite3.Connection:
        folder = os.path.dirname(os.path.abspath(self.path))
        if not os.path.isdir(folder):
            os.makedirs(folder, mode=0o700)
        connection = sqlite3.connect(self.path, timeout=LOCK_SECONDS, isolation_level=None)
        try:
            # Readers never wait for a writer, nor a writer for readers. A
            # file system without shared memory keeps the default journal.
            connection.execute("PRAGMA journal_mode=WAL").fetchall()
            found = connection.execute("PRAGMA user_version").fetchone()[0]
            if found != SCHEMA:
                connection.execute("BEGIN IMMEDIATE")
                if found != 0:
                    # Another layout, of another version of the tool: begun anew.
                    connection.execute("DROP TABLE IF EXISTS files")
                    connection.execute("DROP TABLE IF EXISTS walks")
                for table in _TABLES:
                    connection.execute(table)
                connection.execute("PRAGMA user_version=%d" % SCHEMA)
                connection.execute("COMMIT")
        except BaseException:
            connection.close()
            raise
        return connection

    def _entry(self, table: str, key_column: str, key: Any) -> Optional[Tuple[Any, ...]]:
        connection = self._database()
        if connection is None:
            return None
        try:
            return connection.execute("SELECT key, data, checksum, used FROM %s WHERE %s=?"
                                      % (table, key_column), (key,)).fetchone()
        except sqlite3.Error as failure:
            self._fail(failure)
            return None

    @staticmethod
    def _loaded(row: Tuple[Any, ...]) -> Any:
        """The plain value of a row whose checksum holds; None otherwise."""
        _, data, checksum, _ = row
        if _checksum(data) != checksum:
            return None
        try:
            return marshal.loads(data)
        except (EOFError, ValueError, TypeError):
            return None

    def _write(self, statements: List[Tuple[str, Tuple[Any, ...]]]) -> None:
        connection = self._database()
        if connection is None:
            return
        try:
            connection.execute("BEGIN IMMEDIATE")
            for statement, values in statements:
                connection.execute(statement, values)
            connection.execute("COMMIT")
        except sqlite3.Error as failure:
            self._fail(failure, writing=True)

    # -- digests --

    @staticmethod
    def _where(path: str) -> bytes:
        return os.fsencode(os.path.abspath(path))

    def get(self, path: str, key: str) -> Optional[digest.Digest]:
        """The digest kept for path under key; None when there is none."""
        where = self._where(path)
        row = self._entry("files", "path", where)
        if row is None or row[0] != key:
            return None
        plain = self._loaded(row)
        if plain is None:
            return None
        try:
            found = digest.from_plain(path, plain, key)
        except (ValueError, TypeError):
            return None
        if row[3] < _today():
            self._touched.append(where)
        return found

    def put(self, path: str, key: str, found: digest.Digest) -> None:
        if self._broken:
            return
        data = marshal.dumps(digest.to_plain(found))
        self._pending.append((self._where(path), key, data, _checksum(data)))
        if len(self._pending) >= BATCH:
            self.flush()

    def flush(self) -> None:
        """Writes the digests put since the last flush."""
        if not self._pending and not self._touched:
            return
        today = _today()
        statements: List[Tuple[str, Tuple[Any, ...]]] = [
            ("INSERT OR REPLACE INTO files (path, key, data, checksum, used) "
             "VALUES (?, ?, ?, ?, ?)", (where, key, data, checksum, today))
            for where, key, data, checksum in self._pending]
        statements += [("UPDATE files SET used=? WHERE path=?", (today, where))
                       for where in self._touched]
        statements.append(("DELETE FROM files WHERE used<?", (today - KEEP_DAYS,)))
        self._pending, self._touched = [], []
        self._write(statements)

    # -- walks --

    def walk(self, key: str) -> Any:
        """The walk kept under key, as plain data; None when there is none."""
        row = self._entry("walks", "key", key)
        return self._loaded(row) if row is not None else None

    def keep_walk(self, key: str, plain: Any) -> None:
        if self._broken:
            return
        try:
            data = marshal.dumps(plain)
        except ValueError:   # something marshal cannot write: not kept
            return
        self._write([
            ("INSERT OR REPLACE INTO walks (key, data, checksum, used) VALUES (?, ?, ?, ?)",
             (key, data, _checksum(data), int(time.time()))),
            ("DELETE FROM walks WHERE key NOT IN (SELECT key FROM walks ORDER BY used DESC "
             "LIMIT %d)" % WALKS_KEPT, ())])

    def close(self) -> None:
        self.flush()
        if self._connection is not None:
            self._connection.close()
            self._connection = None
