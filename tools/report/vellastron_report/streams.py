"""Standard output and error as the commands use them: a failure to write
is one error that the command line turns into its status, a character the
console cannot show is escaped, and a closed standard descriptor never
becomes a file this process opens."""

import os
from typing import Any, Optional, TextIO


class OutputError(Exception):
    """Standard output cannot be written: closed, full, or failing."""


class Output:
    """Standard output as the commands write it: a failure to write becomes
    OutputError, whatever writes (a table, JSON, csv). A reader that went
    away (| head) stays BrokenPipeError."""

    def __init__(self, stream: Optional[TextIO]) -> None:
        self._stream = stream

    def _call(self, method: str, *arguments: Any) -> Any:
        if self._stream is None:
            raise OutputError("standard output is closed")
        try:
            return getattr(self._stream, method)(*arguments)
        except BrokenPipeError:
            raise
        except (OSError, ValueError) as failure:
            # ValueError: a stream closed under us, or text its encoding
            # cannot carry.
            raise OutputError(getattr(failure, "strerror", None) or str(failure))

    def write(self, text: str) -> Any:
        return self._call("write", text)

    def flush(self) -> None:
        if self._stream is not None:
            self._call("flush")

    def __getattr__(self, name: str) -> Any:
        # encoding, isatty and the like, from the stream itself.
        if self._stream is None:
            raise OutputError("standard output is closed")
        return getattr(self._stream, name)


def escape_what_cannot_be_shown(stream: Any) -> None:
    """A console or a redirected output on Windows takes the ANSI or OEM code
    page: a character that it cannot show is written escaped (\\u7bc0), never
    as a traceback."""
    try:
        stream.reconfigure(errors="backslashreplace")
    except (AttributeError, ValueError):
        pass


def hold_standard_descriptors() -> None:
    """Puts /dev/null on a closed standard descriptor (0, 1 or 2), so that no
    file this process opens takes its number and is written as standard
    output. sys.stdout and sys.stderr stay None: what is written there fails."""
    for descriptor in (0, 1, 2):
        try:
            os.fstat(descriptor)
        except OSError:
            opened = os.open(os.devnull, os.O_RDWR)
            if opened != descriptor:
                os.dup2(opened, descriptor)
                os.close(opened)


def discard_stdout(stream: Any) -> None:
    """What is left in the buffer of stream, standard output, goes to
    /dev/null, so that the interpreter's last flush does not fail again."""
    try:
        descriptor = stream.fileno()
    except (AttributeError, OSError, ValueError):
        return
    devnull = os.open(os.devnull, os.O_WRONLY)
    os.dup2(devnull, descriptor)
    os.close(devnull)
