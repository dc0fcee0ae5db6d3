"""Files that appear whole or not at all: the charts and the page; and
which existing files may be written over."""

import errno
import os
import stat
import tempfile
from typing import Iterable, Optional

from .paths import shown_path

_KINDS = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISSOCK, "a socket"),
          (stat.S_ISCHR, "a character device"), (stat.S_ISBLK, "a block device"))


def unwritable(output: str) -> Optional[str]:
    """Why output must not be written over: it exists and is neither a
    regular file nor a symbolic link (a link is replaced, never followed).
    None when it may be written."""
    try:
        mode = os.lstat(output).st_mode
    except OSError:
        return None   # not there (or not to be looked at): the write says why it fails
    if stat.S_ISREG(mode) or stat.S_ISLNK(mode):
        return None
    if stat.S_ISDIR(mode):
        return os.strerror(errno.EISDIR)
    kind = next((kind for test, kind in _KINDS if test(mode)), "another kind of file")
    return "not a regular file (%s)" % kind


def refusal(output: str, inputs: Iterable[str], what: str) -> Optional[str]:
    """Why output, the file that holds `what` ("the page", "the chart"),
    must not be written: it is one of the inputs (a results file given or
    found in a folder given, or the context record of one), or unwritable.
    None when it may be written."""
    if os.path.lexists(output):
        for other in inputs:
            try:
                if os.path.samefile(output, other):
                    return "%s would overwrite an input file: %s" % (what, shown_path(output))
            except OSError:
                pass
    problem = unwritable(output)
    return "cannot write %s: %s" % (shown_path(output), problem) if problem else None


def write_whole(output: str, data: bytes, prefix: str) -> None:
    """Writes data (bytes) to output through a new temporary file in the same
    folder, renamed over output; on failure the temporary file is removed and
    OSError raised. The file gets the mode that the umask gives a new file.
    What unwritable refuses is refused here too, just before the rename."""
    directory = os.path.dirname(os.path.abspath(output))
    descriptor, temporary = tempfile.mkstemp(prefix=prefix, dir=directory)
    try:
        with os.fdopen(descriptor, "wb") as stream:
            stream.write(data)
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        problem = unwritable(output)
        if problem:
            raise OSError(errno.EEXIST, problem)
        os.replace(temporary, output)
    except BaseException:
        os.unlink(temporary)
        raise
