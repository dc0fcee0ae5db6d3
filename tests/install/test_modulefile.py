"""The installed Lmod modulefile under Debian's Lmod, in a non-interactive
shell and in a login shell with Debian's profile: loading it puts both
commands and their man pages first, the system's pages stay found, and
unloading it gives PATH and MANPATH back as they were. The same again after
the installed tree has moved. Copied or linked into a site's module tree,
it loads the tree it was installed with, and says where it looked once
that tree has moved away."""

# ctest: no jobs (runs beside other tests)

import os
import shutil

import pytest

from installed import install_tree, run, setting

LMOD_INIT = "/usr/share/lmod/lmod/init/bash"
LMOD_PROFILE = "/etc/profile.d/lmod.sh"

# One shell: each step prints NAME=VALUE lines the test reads back.
SESSION = r"""
{init}
echo "before_path=$PATH"
echo "before_manpath=${{MANPATH-unset}}"
module use {modulefiles} || exit 10
module load vellastron || exit 11
echo "loaded=$(module --terse list 2>&1 | tr '\n' ' ')"
echo "memory=$(command -v vellastron-memory)"
echo "report=$(command -v vellastron-report)"
echo "version=$(vellastron-report --version)"
echo "page=$(man -w vellastron-memory)"
echo "system_page=$(man -w man)"
module unload vellastron || exit 12
echo "after_path=$PATH"
echo "after_manpath=${{MANPATH-unset}}"
echo "after_system_page=$(man -w ls)"
"""

# How MANPATH is set before the module: unset, a plain list, or by Debian's
# /etc/profile.d/lmod.sh in a login shell ("/usr/share/lmod/lmod/share/man:",
# whose empty entry stands for man's own search path).
MANPATHS = [None, "/usr/share/man", "login shell"]


def session(modulefiles, manpath, home):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("LMOD", "MODULE", "_ModuleTable", "__LMOD"))}
    env.pop("MANPATH", None)
    # Lmod drops repeated entries of any path it changes; start without any.
    entries = env.get("PATH", "/usr/bin:/bin").split(":")
    env["PATH"] = ":".join(e for i, e in enumerate(entries) if e not in entries[:i])
    if manpath == "login shell":
        if not os.path.isfile(LMOD_PROFILE):
            pytest.skip("needs Debian's lmod (%s)" % LMOD_PROFILE)
        # The profile of a user without one of their own.
        env["HOME"] = str(home)
        shell = ["bash", "-l", "-c", SESSION.format(init="", modulefiles=modulefiles)]
    else:
        if manpath is not None:
            env["MANPATH"] = manpath
        shell = ["bash", "--noprofile", "--norc", "-c",
                 SESSION.format(init="source " + LMOD_INIT, modulefiles=modulefiles)]
    finished = run(shell, env=env, timeout=120)
    values = {}
    for line in finished.stdout.splitlines():
        name, _, value = line.partition("=")
        values[name] = value
    return values


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    if not os.path.isfile(LMOD_INIT):
        pytest.skip("needs Debian's lmod (%s)" % LMOD_INIT)
    place = tmp_path_factory.mktemp("module")
    install_tree(place / "prefix")
    return place


def man_entries(value):
    """A MANPATH's entries, and whether one is empty (man's own search path
    goes there). Lmod writes a trailing empty entry as "::"; man reads it as
    one ":" at the end."""
    if value == "unset":
        return value
    entries = value.split(":")
    return [entry for entry in entries if entry], "" in entries


@pytest.mark.parametrize("manpath", MANPATHS)
def test_module_loads_and_unloads_in_place_and_moved(installed, manpath, tmp_path):
    version = setting("VELLASTRON_VERSION")
    prefix = installed / "prefix"
    modulefile = prefix / "share" / "modulefiles" / "vellastron" / ("%s.lua" % version)
    assert modulefile.is_file()
    moved = installed / "moved" / "elsewhere"
    for tree in (prefix, moved):
        if tree == moved:
            shutil.move(str(prefix), str(moved))
        values = session(tree / "share" / "modulefiles", manpath, tmp_path)
        assert values["loaded"].split() == ["vellastron/%s" % version]
        assert values["memory"] == str(tree / "bin" / "vellastron-memory")
        assert values["report"] == str(tree / "bin" / "vellastron-report")
        assert values["version"] == "vellastron-report %s" % version
        assert values["page"] == str(tree / "share" / "man" / "man1" / "vellastron-memory.1.gz")
        assert values["system_page"].startswith("/usr/share/man/")
        assert values["after_path"] == values["before_path"]
        assert man_entries(values["after_manpath"]) == man_entries(values["before_manpath"])
        assert values["after_system_page"].startswith("/usr/share/man/")
    shutil.move(str(moved), str(prefix))


# A site's module tree with the tree's modulefile in it, and what loading it
# gives.
SITE_SESSION = r"""
source {init}
module use {site}
module load vellastron
echo "status=$?"
echo "memory=$(command -v vellastron-memory)"
"""


@pytest.mark.parametrize("way", ["copy", "link"])
def test_module_copied_or_linked_into_a_site_tree_finds_its_tree(installed, way, tmp_path):
    version = setting("VELLASTRON_VERSION")
    prefix = installed / "prefix"
    modulefile = prefix / "share" / "modulefiles" / "vellastron" / ("%s.lua" % version)
    site = tmp_path / "site"
    (site / "vellastron").mkdir(parents=True)
    placed = site / "vellastron" / modulefile.name
    if way == "copy":
        shutil.copy2(modulefile, placed)
    else:
        placed.symlink_to(modulefile)
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("LMOD", "MODULE", "_ModuleTable", "__LMOD"))}
    script = SITE_SESSION.format(init=LMOD_INIT, site=site)

    def load():
        finished = run(["bash", "--noprofile", "--norc", "-c", script], env=env, check=False,
                       timeout=120)
        values = dict(line.split("=", 1) for line in finished.stdout.splitlines() if "=" in line)
        return values, finished.stderr

    values, _errors = load()
    assert values["status"] == "0"
    assert values["memory"] == str(prefix / "bin" / "vellastron-memory")
    # A tree that has moved since: the copy says where it looked.
    if way == "copy":
        moved = installed / "moved-away"
        shutil.move(str(prefix), str(moved))
        try:
            values, errors = load()
        finally:
            shutil.move(str(moved), str(prefix))
        assert values["status"] != "0"
        assert "no installed tree at %s" % prefix in " ".join(errors.split())
