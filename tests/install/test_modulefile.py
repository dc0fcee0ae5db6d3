"""The installed Lmod modulefile under Debian's Lmod, in a non-interactive
shell: loading it puts both commands and their man pages first, the system's
pages stay found, and unloading it gives PATH and MANPATH back as they were.
The same again after the installed tree has moved."""

import os
import shutil

import pytest

from installed import install_tree, run, setting

LMOD_INIT = "/usr/share/lmod/lmod/init/bash"

# One shell: each step prints NAME=VALUE lines the test reads back.
SESSION = r"""
source {init}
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
"""


def session(modulefiles, manpath):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("LMOD", "MODULE", "_ModuleTable", "__LMOD"))}
    env.pop("MANPATH", None)
    # Lmod drops repeated entries of any path it changes; start without any.
    entries = env.get("PATH", "/usr/bin:/bin").split(":")
    env["PATH"] = ":".join(e for i, e in enumerate(entries) if e not in entries[:i])
    if manpath is not None:
        env["MANPATH"] = manpath
    finished = run(["bash", "--noprofile", "--norc", "-c",
                    SESSION.format(init=LMOD_INIT, modulefiles=modulefiles)],
                   env=env, timeout=120)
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


@pytest.mark.parametrize("manpath", [None, "/usr/share/man"])
def test_module_loads_and_unloads_in_place_and_moved(installed, manpath):
    version = setting("VELLASTRON_VERSION")
    prefix = installed / "prefix"
    modulefile = prefix / "share" / "modulefiles" / "vellastron" / ("%s.lua" % version)
    assert modulefile.is_file()
    moved = installed / "moved" / "elsewhere"
    for tree in (prefix, moved):
        if tree == moved:
            shutil.move(str(prefix), str(moved))
        values = session(tree / "share" / "modulefiles", manpath)
        assert values["loaded"].split() == ["vellastron/%s" % version]
        assert values["memory"] == str(tree / "bin" / "vellastron-memory")
        assert values["report"] == str(tree / "bin" / "vellastron-report")
        assert values["version"] == "vellastron-report %s" % version
        assert values["page"] == str(tree / "share" / "man" / "man1" / "vellastron-memory.1.gz")
        assert values["system_page"].startswith("/usr/share/man/")
        assert values["after_path"] == values["before_path"]
        assert values["after_manpath"] == values["before_manpath"]
    shutil.move(str(moved), str(prefix))
