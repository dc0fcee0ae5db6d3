"""The man pages as the build makes them: groff finds nothing to warn about,
they carry the project's version, and vellastron-report(1) names every
command and option that the tool itself accepts."""

# ctest: no jobs (runs beside other tests)

import argparse
import gzip
import pathlib
import subprocess

import pytest

from installed import setting

PAGES = ["vellastron-memory.1", "vellastron-report.1"]


def built_page(name):
    return pathlib.Path(setting("VELLASTRON_BUILD_DIR")) / "man" / name


@pytest.mark.parametrize("name", PAGES)
def test_page_formats_without_warnings_and_carries_the_version(name):
    page = built_page(name)
    checked = subprocess.run(["groff", "-man", "-ww", "-z", str(page)], stdin=subprocess.DEVNULL,
                             capture_output=True, text=True, timeout=60)
    assert (checked.returncode, checked.stderr) == (0, "")
    title = page.read_text().splitlines()[0]
    assert title.startswith(".TH ")
    assert '"Vellastron %s"' % setting("VELLASTRON_VERSION") in title
    # What is installed is that page, compressed.
    assert gzip.decompress(pathlib.Path(str(page) + ".gz").read_bytes()) == page.read_bytes()


@pytest.mark.parametrize("name, sections", [
    ("vellastron-memory.1", ["NAME", "SYNOPSIS", "DESCRIPTION", "LAUNCHING", "FILES",
                             "DIAGNOSTICS", "EXIT STATUS", "SEE ALSO"]),
    ("vellastron-report.1", ["NAME", "SYNOPSIS", "DESCRIPTION", "COMMANDS", "OPTIONS",
                             "EXIT STATUS", "DIAGNOSTICS", "SEE ALSO"]),
])
def test_page_has_the_sections_it_must_cover(name, sections):
    headings = [line[4:] for line in built_page(name).read_text().splitlines()
                if line.startswith(".SH ")]
    assert [heading for heading in headings if heading in sections] == sections


def report_parser():
    from vellastron_report import cli
    return cli._arguments()


def section(page, heading):
    lines = page.splitlines()
    begin = lines.index(".SH " + heading) + 1
    end = next((i for i in range(begin, len(lines)) if lines[i].startswith(".SH ")), len(lines))
    return lines[begin:end]


def test_report_page_names_every_command_and_option():
    page = built_page("vellastron-report.1").read_text().replace("\\-", "-")
    # A command's entry: the tag line after .TP in COMMANDS, its name first.
    commands = section(page, "COMMANDS")
    described = {line.split()[1] for before, line in zip(commands, commands[1:])
                 if before == ".TP" and line.startswith((".B ", ".BI "))}
    parser = report_parser()
    missing = []
    for action in parser._actions:
        if isinstance(action, argparse._SubParsersAction):
            missing += sorted(set(action.choices) - described)
            for subparser in action.choices.values():
                missing += [flag for option in subparser._actions
                            for flag in option.option_strings
                            if flag not in ("-h", "--help") and flag not in page]
        else:
            missing += [flag for flag in action.option_strings if flag not in page]
    assert missing == []
