"""How a file's path is shown in every output: tables, JSON, CSV, charts and
messages.

A path is bytes. Python hands the bytes that are not UTF-8 over as lone
surrogates, which a strict UTF-8 stream refuses to write and which JSON
would carry as broken text; they are shown as \\xNN instead, the bytes
escaped."""

import os


def shown_path(path):
    """The path as text that every output can carry."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")
