"""The Debian package of this build, made here by CPack, installed for real
with dpkg: both commands run from /usr/bin (a two-process job started by
the installed Open MPI batch script, which records it with the installed
collector; its results file read by the installed report tool), the man page
is found, the modulefile loads in a new login with no module use under
Lmod and Environment Modules, and removing the package leaves nothing of
it behind, also when a step in the middle fails. lintian reports no error.

Needs root and dpkg: elsewhere it is skipped with its reason (and fails
where VELLASTRON_MULTIHOST_REQUIRED=1 demands the root-only tests)."""

import gzip
import os
import re
import shutil

import pytest

import markdown_pages
from batch_job import run_batch_script, stack_launcher
from installed import packages_folder, run, setting, unavailable
from module_systems import (debian_environment_modules_path, environment_modules_shell,
                            lmod_login_shell)

PACKAGE = "vellastron"


def installed_version():
    """The version dpkg has installed, or None."""
    query = run(["dpkg-query", "-W", "-f=${Status} ${Version}", PACKAGE], check=False)
    if query.returncode != 0 or not query.stdout.startswith("install ok installed"):
        return None
    return query.stdout.split()[-1]


@pytest.fixture(scope="module")
def package(tmp_path_factory):
    if os.geteuid() != 0:
        unavailable("installing the package needs root")
    for tool in ("dpkg", "dpkg-deb", "dpkg-shlibdeps", "man"):
        if shutil.which(tool) is None:
            unavailable("'%s' is not installed (dpkg, dpkg-dev, man-db)" % tool)
    if installed_version() is not None:
        unavailable("a %s package is installed already; it is left alone" % PACKAGE)
    output = packages_folder(tmp_path_factory, "deb")
    run([setting("VELLASTRON_CPACK"), "-G", "DEB", "-B", output],
        cwd=setting("VELLASTRON_BUILD_DIR"))
    name = "%s_%s_amd64.deb" % (PACKAGE, setting("VELLASTRON_VERSION"))
    made = sorted(path.name for path in output.glob("*.deb"))
    assert made == [name]
    return output / name


def field(deb, name):
    return run(["dpkg-deb", "-f", deb, name]).stdout.strip()


def test_package_holds_the_commands_pages_module_and_readme(package, tmp_path):
    listing = run(["dpkg-deb", "-c", package]).stdout
    paths = {line.split()[-1].lstrip(".") for line in listing.splitlines()}
    version = setting("VELLASTRON_VERSION")
    for path in ["/usr/bin/vellastron-memory", "/usr/bin/vellastron-report",
                 "/usr/share/vellastron-report/vellastron_report/cli.py",
                 "/usr/share/man/man1/vellastron-memory.1.gz",
                 "/usr/share/man/man1/vellastron-report.1.gz",
                 "/usr/share/lmod/lmod/modulefiles/vellastron/%s" % version,
                 "/usr/share/modules/modulefiles/vellastron/%s" % version,
                 "/usr/share/doc/vellastron/README.md",
                 "/usr/share/doc/vellastron/vellastron-report.md",
                 "/usr/share/vellastron/slurm/openmpi.sbatch",
                 "/usr/share/vellastron/slurm/mpich.sbatch",
                 "/usr/share/vellastron/slurm/check.sh",
                 "/usr/libexec/vellastron/context.py",
                 "/usr/libexec/vellastron/end-after-report.sh",
                 "/usr/share/doc/vellastron/copyright",
                 "/usr/share/doc/vellastron/changelog.gz"]:
        assert path in paths
    assert not [path for path in paths if "__pycache__" in path or path.endswith(".pyc")]
    # The software tree's modulefile, which no module system of Debian's
    # finds there, is not in the package.
    assert not [path for path in paths if path.startswith("/usr/share/modulefiles")]

    assert field(package, "Version") == version
    depends = [entry.strip().split()[0] for entry in field(package, "Depends").split(",")]
    # openmpi-bin and python3 by name; the MPI library found by dpkg-shlibdeps.
    assert {"openmpi-bin", "python3", "libc6"} <= set(depends)
    assert [entry for entry in depends if re.fullmatch(r"libopenmpi\d+", entry)]
    assert field(package, "Recommends") == "python3-matplotlib"

    # The licence by Debian's name for it, and the change log with every
    # release up to this version, newest first.
    run(["dpkg-deb", "-x", package, tmp_path])
    docs = tmp_path / "usr" / "share" / "doc" / "vellastron"
    assert re.search(r"^License: Expat\n Permission is hereby granted",
                     (docs / "copyright").read_text(), re.MULTILINE)
    with gzip.open(docs / "changelog.gz", "rt") as changelog:
        headings = re.findall(r"^vellastron \((\S+)\) ", changelog.read(), re.MULTILINE)
    assert headings[0] == version


def test_lintian_finds_no_error(package):
    if shutil.which("lintian") is None:
        unavailable("'lintian' is not installed")
    checked = run(["lintian", "--tag-display-limit", "0", package], check=False, timeout=600)
    errors = [line for line in checked.stdout.splitlines() if line.startswith("E: ")]
    assert errors == [], checked.stdout


def owned_paths(deb):
    """Every path the package's archive holds, folders included."""
    listing = run(["dpkg-deb", "-c", deb]).stdout
    return sorted({line.split()[-1].lstrip(".").rstrip("/") for line in listing.splitlines()}
                  - {""})


def test_installed_package_runs_and_goes_away_whole(package, tmp_path):
    paths = owned_paths(package)
    before = {path for path in paths if os.path.lexists(path)}
    try:
        run(["dpkg", "-i", package], timeout=300)
        assert installed_version() == setting("VELLASTRON_VERSION")

        # The installed batch script runs the package's benchmark, and the
        # collector installed beside it records the run with the installed
        # report tool.
        launcher = stack_launcher(tmp_path / "launcher", "mpirun",
                                  setting("VELLASTRON_MPIEXEC"), "openmpi")
        job = run_batch_script("/usr/share/vellastron/slurm/openmpi.sbatch", tmp_path / "run",
                               [launcher, os.environ["PATH"]])
        assert job.status == 0 and "Thread(s): 2" in job.console, job.describe()
        results = job.results
        assert len(results) == 1, job.describe()
        assert job.record["launcher_command"] == ["mpirun", "/usr/bin/vellastron-memory"]
        assert job.record["mpi"]["implementation"] == "Open MPI"
        assert job.record["vellastron_version"] == setting("VELLASTRON_VERSION")
        # As a user runs it: Python writes its byte code beside the modules.
        as_user = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
        shown = run(["/usr/bin/vellastron-report", "show", results[0]], env=as_user)
        assert "2 processes, results file" in shown.stdout
        assert run(["/usr/bin/vellastron-report", "--version"], env=as_user).stdout == (
            "vellastron-report %s\n" % setting("VELLASTRON_VERSION"))

        page = run(["man", "-w", "vellastron-memory"]).stdout.strip()
        assert page == "/usr/share/man/man1/vellastron-memory.1.gz"

        check_links_of_installed_readmes()
        check_system_module_found_and_changes_nothing(tmp_path)
    finally:
        if installed_version() is not None:
            removed = run(["dpkg", "-r", PACKAGE], check=False, timeout=300)
            assert removed.returncode == 0, removed.stdout + removed.stderr
    assert installed_version() is None
    # A folder of the package's that its programs wrote into (Python's byte
    # code) would be left behind too.
    left = [path for path in paths if path not in before and os.path.lexists(path)]
    assert left == []


def check_links_of_installed_readmes():
    """Every relative link of the READMEs and the pages of docs/ in the
    package's doc folder leads to a file the package installed."""
    folder = "/usr/share/doc/vellastron"
    pages = [os.path.join(base, name) for base, _dirs, names in os.walk(folder)
             for name in names if name.endswith(".md")]
    assert {"README.md", "vellastron-report.md", "docs/slurm.md"} <= {
        os.path.relpath(page, folder) for page in pages}
    links = []
    for page in pages:
        with open(page, encoding="utf-8") as text:
            links += [(page, target) for target, _anchor, _line in markdown_pages.links(text.read())
                      if target and "://" not in target]
    assert any(page.endswith("/README.md") for page, _target in links)
    broken = [(page, target) for page, target in links
              if not os.path.isfile(os.path.join(os.path.dirname(page), target))]
    assert broken == []


# One shell session: load the module with no module use first, as a job
# script would.
MODULE_SESSION = """
before="$PATH|${MANPATH-unset}"
module load vellastron
echo "status=$?"
echo "loaded=$LOADEDMODULES"
echo "before=$before"
echo "after=$PATH|${MANPATH-unset}"
"""


def check_system_module_found_and_changes_nothing(home):
    """In a new login, with no module use, Debian's Lmod finds the
    package's modulefile, and so does Environment Modules in its own
    default folders; loading it changes neither PATH nor MANPATH."""
    sessions = {
        "lmod": lmod_login_shell(MODULE_SESSION, home),
        "environment modules": environment_modules_shell(
            MODULE_SESSION, home, debian_environment_modules_path()),
    }
    for system, values in sessions.items():
        assert values.get("status") == "0", (system, values)
        assert values["loaded"] == "vellastron/%s" % setting("VELLASTRON_VERSION"), system
        assert values["after"] == values["before"], system
