"""How a file's path, and any text read from a file, is shown in every
output: tables, JSON, CSV, charts and messages.

A path is bytes. Python hands the bytes that are not UTF-8 over as lone
surrogates, which a strict UTF-8 stream refuses to write and which JSON
would carry as broken text: they are shown as \\xNN, the bytes escaped. So
are the characters that would act on a terminal or break a line (a newline
or an escape in a name), as \\xNN, \\uNNNN or \\UNNNNNNNN: a message about a
file stays one line. A host name, or a fact of a context record, that holds
such characters is shown the same way in the outputs for people (tables,
charts, messages); JSON, CSV and the metrics carry it as it is."""

import os


def _escaped(character: str) -> str:
    if character.isprintable():
        return character
    code = ord(character)
    if code < 0x100:
        return "\\x%02x" % code
    return "\\u%04x" % code if code < 0x10000 else "\\U%08x" % code


def shown_text(text: str) -> str:
    """text with the characters that are not printable escaped: what a
    terminal shows as it is, on one line."""
    if text.isprintable():
        return text
    return "".join(_escaped(character) for character in text)


def shown_path(path: "os.PathLike[str] | str | bytes") -> str:
    """The path as text that every output can carry on one line."""
    return shown_text(os.fsencode(path).decode("utf-8", "backslashreplace"))
