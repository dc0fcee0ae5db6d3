"""The packages' change logs made from a CHANGELOG.md (cmake/Changelog.cmake),
read back by the tools of each packaging system: dpkg-parsechangelog reads
every entry of the Debian change log, and rpm reads the %changelog of a
build file made with it, without a word about a bad date. Every entry is
there, newest first, with its items as written (semicolons, brackets and
percent signs too) and its day of the week right; a snapshot's change log
starts with an entry of its own and leaves out the release it comes
before; a version without an entry gets one that says so. A CHANGELOG.md
that is out of order, too wide or not in the form fails the configuration
with the line at fault."""

# ctest: no jobs (runs beside other tests)

import datetime
import re
import shutil

import pytest

from installed import run, setting

MAINTAINER = "A Packager <packager@vellastron.test>"

TWO_RELEASES = """# Changes

An introduction; with [a link](README.md) and 100%.

## 1.1.0 - 2026-12-13

- An item; with a semicolon, [brackets] and 50%
  of the time a second line.
- Another item.

## 1.0.0 - 2024-02-29

- The first release.
"""


def changelogs(folder, text, project_version, version=None):
    """The Debian change log and the %changelog text made from text by a
    build of project_version whose packages carry version."""
    version = version or project_version
    (folder / "CHANGELOG.md").write_text(text)
    driver = folder / "changelogs.cmake"
    driver.write_text(
        "cmake_minimum_required(VERSION 3.16)\n"
        'set(PROJECT_VERSION "%s")\n'
        'set(VELLASTRON_VERSION "%s")\n'
        "set(VELLASTRON_SNAPSHOT %s)\n"
        'set(VELLASTRON_PACKAGE_MAINTAINER "%s")\n'
        'include("%s/cmake/Changelog.cmake")\n'
        'vellastron_changelogs("%s" "%s" rpm)\n'
        'file(WRITE "%s" "${rpm}")\n'
        % (project_version, version, "TRUE" if "~" in version else "FALSE", MAINTAINER,
           setting("VELLASTRON_SOURCE_DIR"), folder / "CHANGELOG.md", folder / "debian",
           folder / "rpm"))
    made = run([setting("VELLASTRON_CMAKE"), "-P", driver], check=False)
    if made.returncode != 0:
        return None, None, made.stderr
    return (folder / "debian").read_text(), (folder / "rpm").read_text(), made.stderr


def debian_entries(folder):
    """(version, date, changes) of each entry, as dpkg-parsechangelog reads them."""
    parsed = run(["dpkg-parsechangelog", "-l", folder / "debian", "--all", "-S", "Changes"])
    entries = re.split(r"^vellastron \(", parsed.stdout, flags=re.MULTILINE)[1:]
    return [entry.split(")", 1)[0] for entry in entries], parsed


def rpm_changelog(folder, rpm_text, version):
    """rpm's reading of a build file whose %changelog is rpm_text."""
    spec = folder / "changelog.spec"
    spec.write_text("Name: vellastron\nVersion: %s\nRelease: 1\nSummary: s\nLicense: MIT\n"
                    "%%description\nd\n%%files\n%%changelog\n%s\n" % (version, rpm_text))
    return run(["rpm", "-q", "--changelog", "--specfile", spec])


@pytest.fixture(autouse=True)
def tools():
    for tool in ("dpkg-parsechangelog", "rpm"):
        if shutil.which(tool) is None:
            pytest.skip("'%s' is not installed (dpkg-dev, rpm)" % tool)


def test_every_entry_reaches_both_change_logs_as_written(tmp_path):
    debian, rpm_text, warnings = changelogs(tmp_path, TWO_RELEASES, "1.1.0")
    assert warnings == ""
    versions, parsed = debian_entries(tmp_path)
    assert versions == ["1.1.0", "1.0.0"]
    assert parsed.stderr == ""
    assert "  * An item; with a semicolon, [brackets] and 50%\n" \
           "    of the time a second line.\n  * Another item.\n" in debian
    assert " -- %s  Sun, 13 Dec 2026 12:00:00 +0000\n" % MAINTAINER in debian
    assert " -- %s  Thu, 29 Feb 2024 12:00:00 +0000\n" % MAINTAINER in debian

    read = rpm_changelog(tmp_path, rpm_text, "1.1.0")
    assert read.stderr == ""
    assert read.stdout == (
        "* Sun Dec 13 2026 %s - 1.1.0-1\n"
        "- An item; with a semicolon, [brackets] and 50%%\n"
        "  of the time a second line.\n"
        "- Another item.\n\n"
        "* Thu Feb 29 2024 %s - 1.0.0-1\n"
        "- The first release.\n\n" % (MAINTAINER, MAINTAINER))


@pytest.mark.parametrize("date", ["2025-01-01", "2025-02-28", "2025-03-01", "2000-02-29",
                                  "2100-03-01", "2023-12-31", "2026-07-04"])
def test_day_of_the_week_is_the_calendars(tmp_path, date):
    text = "## 1.0.0 - %s\n\n- The first release.\n" % date
    debian, rpm_text, _warnings = changelogs(tmp_path, text, "1.0.0")
    day = datetime.date.fromisoformat(date)
    assert rpm_text.startswith("* %s " % day.strftime("%a %b %d %Y"))
    # rpm warns of a "bogus date" whose day of the week is not the date's.
    assert rpm_changelog(tmp_path, rpm_text, "1.0.0").stderr == ""
    assert "%s, %s 12:00:00 +0000" % (day.strftime("%a"), day.strftime("%d %b %Y")) in debian


def test_snapshot_comes_before_its_release_and_keeps_the_history(tmp_path):
    debian, rpm_text, _warnings = changelogs(tmp_path, TWO_RELEASES, "1.1.0",
                                             "1.1.0~git20261214.abc1234")
    versions, _parsed = debian_entries(tmp_path)
    assert versions == ["1.1.0~git20261214.abc1234", "1.0.0"]
    assert "Snapshot of commit abc1234, before the release of\n    1.1.0: not a release." in debian
    assert rpm_text.startswith("* Mon Dec 14 2026 %s - 1.1.0~git20261214.abc1234-1\n"
                               "- Snapshot of commit abc1234" % MAINTAINER)
    assert "1.1.0-1" not in rpm_text
    rpm_changelog(tmp_path, rpm_text, "1.1.0~git20261214.abc1234")


def test_version_without_an_entry_says_so(tmp_path):
    _debian, rpm_text, _warnings = changelogs(tmp_path, TWO_RELEASES, "1.2.0")
    versions, _parsed = debian_entries(tmp_path)
    assert versions == ["1.2.0", "1.1.0", "1.0.0"]
    assert re.match(r"\* \w{3} \w{3} \d\d \d{4} .* - 1\.2\.0-1\n- Version 1\.2\.0, not released "
                    r"yet: CHANGELOG\.md has no\n  entry of it\.\n", rpm_text)


FAULTS = [
    ("out of order", TWO_RELEASES.replace("## 1.0.0 - 2024", "## 1.2.0 - 2024"),
     r"CHANGELOG\.md:11: 1\.2\.0 of 2024-02-29 comes after 1\.1\.0 of 2026-12-13"),
    ("dated after the newer", TWO_RELEASES.replace("2024-02-29", "2027-01-01"),
     r"CHANGELOG\.md:11: 1\.0\.0 of 2027-01-01 comes after"),
    ("no such date", TWO_RELEASES.replace("2024-02-29", "2024-13-01"),
     r"CHANGELOG\.md:11: no such date: 2024-13-01"),
    ("too long", TWO_RELEASES.replace("- Another item.", "- " + "x" * 77),
     r"CHANGELOG\.md:9: longer than 78 characters"),
    ("not an item", TWO_RELEASES.replace("- Another item.", "* Another item."),
     r"CHANGELOG\.md:9: not an entry's heading .*: \* Another item\."),
    ("no item", TWO_RELEASES.replace("- The first release.\n", ""),
     r"the entry of 1\.0\.0 has no item"),
]


@pytest.mark.parametrize("name,text,message", FAULTS, ids=[fault[0] for fault in FAULTS])
def test_a_faulty_changelog_fails_with_the_line_at_fault(tmp_path, name, text, message):
    debian, _rpm_text, errors = changelogs(tmp_path, text, "1.1.0")
    assert debian is None, name
    assert re.search(message, " ".join(errors.split())), errors
