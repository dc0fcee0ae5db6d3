"""The project's version, which the report tool shares with the benchmark.

The one place it is written is the project() line of the top-level
CMakeLists.txt. The build writes it into _built_version.py beside the
installed package; a checkout reads it from that line."""

import os
import re
from typing import Optional

_PROJECT_LINE = re.compile(r"^\s*project\s*\(\s*Vellastron\s+VERSION\s+([0-9][0-9.]*)\b",
                           re.MULTILINE | re.IGNORECASE)


def _from_checkout() -> Optional[str]:
    top = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                       "CMakeLists.txt")
    try:
        with open(top, encoding="utf-8") as text:
            found = _PROJECT_LINE.search(text.read())
    except OSError:
        return None
    return found.group(1) if found else None


def version() -> str:
    try:
        # Written by the build into the installed package only.
        from ._built_version import VERSION  # type: ignore[import]
        return VERSION
    except ImportError:
        pass
    return _from_checkout() or "unknown"
