"""Shells with a module system, for the tests of the packages' modulefiles:
Debian's Lmod in a login shell, set up by Debian's own profile, and
Environment Modules, whose Debian package conflicts with Lmod's and is
therefore not installed: scripts/test.sh unpacks it into a folder
(VELLASTRON_ENVIRONMENT_MODULES) and a shell function runs its
modulecmd.tcl, as its own profile's function does.

Each session runs a script and returns its NAME=VALUE lines as a dict."""

import os
import pathlib
import re

from installed import run, unavailable

LMOD_PROFILE = "/etc/profile.d/lmod.sh"

# The folders that a Rocky, RHEL or Fedora host's Lmod
# (/etc/profile.d/00-modulepath.sh) and Environment Modules
# (/etc/environment-modules/modulespath) both search by default; the MPI
# stacks' own modules are in /usr/share/modulefiles/mpi there.
RHEL_MODULEPATH = ["/etc/modulefiles", "/usr/share/modulefiles"]


def _environment(home, modulepath):
    """The caller's environment without any module system's state, as a
    new login has it."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("LMOD", "MODULE", "_ModuleTable", "__LMOD", "__MODULES",
                                  "LOADEDMODULES", "_LMFILES_"))
           and key not in ("MANPATH", "BASH_ENV")}
    env["HOME"] = str(home)
    if modulepath is not None:
        env["MODULEPATH"] = ":".join(str(folder) for folder in modulepath)
    return env


def _values(finished):
    values = {}
    for line in finished.stdout.splitlines():
        name, equals, value = line.partition("=")
        if equals:
            values[name] = value
    values["stderr"] = finished.stderr
    return values


def lmod_login_shell(script, home, modulepath=None):
    """script in `bash -l`, where Debian's profile sets Lmod up, as a user
    without a profile of their own gets it. modulepath, when given, is the
    MODULEPATH the login starts with, as another distribution's profile
    would set it; Debian's profile adds its own folders after it."""
    if not os.path.isfile(LMOD_PROFILE):
        unavailable("needs Debian's lmod (%s)" % LMOD_PROFILE)
    return _values(run(["bash", "-l", "-c", script], env=_environment(home, modulepath),
                       check=False, timeout=120))


def environment_modules_tree():
    """The unpacked Debian package of Environment Modules."""
    tree = os.environ.get("VELLASTRON_ENVIRONMENT_MODULES")
    if not tree or not list(pathlib.Path(tree).glob("usr/lib/*/modulecmd.tcl")):
        unavailable("needs Environment Modules unpacked (VELLASTRON_ENVIRONMENT_MODULES, "
                    "set by scripts/test.sh)")
    return pathlib.Path(tree)


def debian_environment_modules_path():
    """The MODULEPATH that Debian's Environment Modules starts a login
    with, read from its package: the folders of
    /etc/environment-modules/modulespath, then those that initrc adds with
    module use. Folders named through a variable are left out."""
    etc = environment_modules_tree() / "etc" / "environment-modules"
    folders = []
    for line in (etc / "modulespath").read_text().splitlines():
        folders += line.split("#", 1)[0].strip().split(":")
    for line in (etc / "initrc").read_text().splitlines():
        used = re.match(r"\s*module\s+use\s+(?:--append\s+|-a\s+)?\{?([^}\s]+)\}?", line)
        if used:
            folders.append(used.group(1))
    return [folder for folder in dict.fromkeys(folders) if folder and "$" not in folder]


def environment_modules_shell(script, home, modulepath):
    """script in a shell whose module function runs Environment Modules,
    with the login's MODULEPATH."""
    tree = environment_modules_tree()
    modulecmd = next(tree.glob("usr/lib/*/modulecmd.tcl"))
    function = 'module() { eval "$(tclsh %s bash "$@")"; }\n' % modulecmd
    return _values(run(["bash", "--noprofile", "--norc", "-c", function + script],
                       env=_environment(home, modulepath), check=False, timeout=120))
