"""Files that appear whole or not at all: the charts and the page."""

import os
import tempfile


def write_whole(output: str, data: bytes, prefix: str) -> None:
    """Writes data (bytes) to output through a new temporary file in the same
    folder, renamed over output; on failure the temporary file is removed and
    OSError raised. The file gets the mode that the umask gives a new file."""
    directory = os.path.dirname(os.path.abspath(output))
    descriptor, temporary = tempfile.mkstemp(prefix=prefix, dir=directory)
    try:
        with os.fdopen(descriptor, "wb") as stream:
            stream.write(data)
        mask = os.umask(0)
        os.umask(mask)
        os.chmod(temporary, 0o666 & ~mask)
        os.replace(temporary, output)
    except BaseException:
        os.unlink(temporary)
        raise
