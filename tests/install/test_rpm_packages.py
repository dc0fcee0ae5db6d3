"""The RPM build file of packaging/rpm/vellastron.rpmbuild.in and the source
RPM made from it and the source archive (rpmbuild -bs, as the release makes
it), and the binary RPMs rebuilt from that source RPM as a site does
(rpmbuild --rebuild), its %check included, as a test of the build file. The
binary packages of a release are built on the distribution they are for;
here they are built on Debian with --nodeps (Debian has no RPM database of
what the build file requires) and with stand-ins for the build root's
macros that Debian's rpm lacks (build_root.macros: %cmake and its kind, the
MPI stacks' and Python's), which the build file itself never defines.
%check runs the unit and kernel tests of both stacks' builds, which %build
built: nothing is compiled in %check. rpmlint, under the target
distributions' settings (packaging/rpm/rpmlint.toml), finds nothing in the
build file and the source RPM, and no warning beyond the accepted ones
(packaging/rpm/vellastron.rpmlintrc) in the binary packages, whose names
carry the dist tag. Each package holds its files where the MPI packaging
guidelines put them.
Installed into a scratch root with rpm --root: each installed batch
script, on a PATH like a Rocky host's with its stack's module loaded, runs
its stack's build as a job under this machine's MPI stack and records it
with the installed helpers, and the report tool reads the results;
in a login shell with the module search path of a Rocky host rooted there,
and no module use, Lmod and Environment Modules load vellastron, which
loads the MPI stack's module, and the Open MPI build by default, even beside
a build of the site's whose name sorts after it; rpm -e leaves nothing. A build file whose
%files misses an installed file fails the build.

Needs root, rpmbuild, rpmlint and both MPI stacks' development packages:
elsewhere it is skipped with its reason (and fails where
VELLASTRON_MULTIHOST_REQUIRED=1 demands the root-only tests)."""

import os
import re
import shutil
import subprocess
import sys

import pytest

from batch_job import host_without_mpi, run_batch_script, stack_launcher
from installed import packages_folder, run, setting, source_archive_in, unavailable
from module_systems import RHEL_MODULEPATH, environment_modules_shell, lmod_login_shell

ARCH = "x86_64"
STACKS = ("openmpi", "mpich")
LIBDIR = "/usr/lib64"
# A dist tag of the test's own, which the binary packages' release must
# carry as a build root's (.el9, .fc41) would.
DIST = ".test"


def packaging_file(name):
    return os.path.join(setting("VELLASTRON_SOURCE_DIR"), "packaging", "rpm", name)


def build_file():
    return setting("VELLASTRON_RPM_BUILD_FILE")


def test_build_root_macros():
    return os.path.join(setting("VELLASTRON_SOURCE_DIR"), "tests", "install",
                        "build_root.macros")


def rpmbuild(top, *arguments, check=True):
    """rpmbuild of the binary packages as this test makes them here, its
    standard error in its output, in the order it came (the scripts' trace
    among what their commands print)."""
    argv = ["rpmbuild", "--nodeps", "--load", test_build_root_macros(), "--define",
            "_topdir %s" % top, "--define", "dist %s" % DIST] + [str(a) for a in arguments]
    finished = subprocess.run(argv, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=1800)
    if check:
        assert finished.returncode == 0, finished.stdout
    return finished


@pytest.fixture(scope="module")
def built(tmp_path_factory):
    """The source RPM, the binary RPMs by name, and rpmbuild's log. The
    build tree stays (--noclean) for the test of a broken build file."""
    if os.geteuid() != 0:
        unavailable("installing the packages into a root of their own needs root")
    for tool in ("rpmbuild", "rpmlint", "rpm", "mpicc.openmpi", "mpicc.mpich"):
        if shutil.which(tool) is None:
            unavailable("'%s' is not installed (rpm, rpmlint, libopenmpi-dev, libmpich-dev)"
                        % tool)
    top = packages_folder(tmp_path_factory, "rpmbuild")
    source_archive_in(top / "SOURCES")
    # The source RPM as the release makes it: no stand-in, no --nodeps.
    run(["rpmbuild", "--define", "_topdir %s" % top, "-bs", build_file()])
    version = setting("VELLASTRON_VERSION")
    (source,) = top.glob("SRPMS/*.rpm")
    assert source.name == "vellastron-%s-1.src.rpm" % version
    log = rpmbuild(top, "--rebuild", "--noclean", source)
    made = {path.name: path for path in top.glob("RPMS/**/*.rpm")}
    expected = ["vellastron-common-%s-1%s.noarch.rpm" % (version, DIST)]
    expected += ["vellastron-%s-%s-1%s.%s.rpm" % (stack, version, DIST, ARCH)
                 for stack in STACKS]
    assert sorted(made) == sorted(expected)
    packages = {name.rsplit("-", 2)[0]: path for name, path in made.items()}
    return {"top": top, "source": source, "packages": packages, "log": log.stdout}


def entry_at_or_below(entry, version):
    """Whether CHANGELOG.md's entry of the release entry belongs in the
    change log of version: X.Y.Z, or a snapshot's X.Y.Z~gitDATE.COMMIT,
    which comes before X.Y.Z."""
    number, _, label = version.partition("~")
    released, built = (tuple(int(part) for part in v.split(".")) for v in (entry, number))
    return released < built or (released == built and not label)


def query(package, query_format):
    return run(["rpm", "-qp", "--qf", query_format, package]).stdout


# The tests %check must run in each stack's build: the unit tests and every
# test of the kernels, whose machine code the build root's flags made.
KERNEL_TESTS = ["kernels.counted_operations", "kernels.machine_code",
                "kernels.machine_code_checker"]


def test_check_runs_the_unit_and_kernel_tests_that_build_built(built):
    build, check = built["log"].split("Executing(%check)")
    # Built once: the tests' programs in %build, nothing in %check.
    assert "Linking CXX executable kernel_tests" in build
    assert not re.search(r"Building CXX|Linking CXX", check)
    runs = re.split(r"\n\+ \S*ctest ", check)[1:]
    assert len(runs) == len(STACKS), check
    for run_log in runs:
        passed = re.search(r"100% tests passed, 0 tests failed out of (\d+)", run_log)
        assert passed, run_log
        ran = re.findall(r"Test +#\d+: (\S+) \.+ +Passed", run_log)
        assert len(ran) == int(passed.group(1))
        assert set(KERNEL_TESTS) <= set(ran)
        assert [name for name in ran if name.startswith("unit.")]
    assert re.search(r"^\d+ passed in ", check, re.MULTILINE)


def rpmlint(*arguments):
    checked = run(["rpmlint", "-c", packaging_file("rpmlint.toml")] + list(arguments),
                  check=False, timeout=600)
    messages = [line for line in checked.stdout.splitlines() if re.search(r": [EW]: ", line)]
    return checked, messages


def test_rpmlint_finds_nothing_in_the_build_file_and_the_source_rpm(built):
    # A snapshot's build file names its archive without an address, the one
    # warning its own rpmlintrc accepts.
    snapshot = ["-r", packaging_file("snapshot.rpmlintrc")] if "~" in setting(
        "VELLASTRON_VERSION") else []
    checked, messages = rpmlint(*snapshot, build_file(), built["source"])
    assert messages == [], checked.stdout
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert " 0 errors, 0 warnings" in checked.stdout


def test_rpmlint_finds_only_the_accepted_warnings_in_the_binary_packages(built):
    # The accepted warnings are filtered by the rpmlintrc, which in turn
    # fails on a filter that no longer matches.
    checked, messages = rpmlint("-r", packaging_file("vellastron.rpmlintrc"),
                                *sorted(built["packages"].values()))
    assert messages == [], checked.stdout
    assert checked.returncode == 0, checked.stdout + checked.stderr
    assert " 0 errors, 0 warnings" in checked.stdout


# Every path of each package, as a pattern: the MPI builds in their stack's
# own folders with its suffix, everything else in the noarch package, in
# the places the guidelines give. The build-id links are rpm's own.
PLACES = {
    "vellastron-common": [r"/usr/bin/vellastron-report",
                          r"/usr/share/vellastron-report(/vellastron_report(/.+)?)?",
                          r"/usr/share/man/man1/vellastron-(memory|report)\.1\.gz",
                          r"/usr/share/doc/vellastron(/.+)?",
                          r"/usr/share/licenses/vellastron(/LICENSE)?",
                          r"/usr/share/vellastron(/slurm(/((openmpi|mpich)\.sbatch|check\.sh))?)?",
                          r"/usr/share/vellastron/vellastron-alerts\.yml",
                          r"/usr/libexec/vellastron(/(context\.py|end-after-report\.sh))?",
                          r"/usr/share/modulefiles/vellastron"],
}
for _stack in STACKS:
    PLACES["vellastron-" + _stack] = [
        r"%s/%s/bin/vellastron-memory_%s" % (LIBDIR, _stack, _stack),
        r"/usr/share/modulefiles/vellastron/%s" % _stack,
        r"/usr/share/modulefiles/vellastron/\.version",
        r"/usr/lib/\.build-id(/[0-9a-f]{2}(/[0-9a-f]+)?)?"]
# What must be there, beyond the patterns.
REQUIRED = {
    "vellastron-openmpi": ["/usr/share/modulefiles/vellastron/.version"],
    "vellastron-common": ["/usr/bin/vellastron-report",
                          "/usr/share/man/man1/vellastron-memory.1.gz",
                          "/usr/share/vellastron/slurm/openmpi.sbatch",
                          "/usr/share/vellastron/slurm/mpich.sbatch",
                          "/usr/share/vellastron/slurm/check.sh",
                          "/usr/share/vellastron/vellastron-alerts.yml",
                          "/usr/libexec/vellastron/context.py",
                          "/usr/share/licenses/vellastron/LICENSE",
                          "/usr/share/doc/vellastron/README.md",
                          "/usr/share/doc/vellastron/docs/packaging.md"],
}


def test_packages_hold_their_files_where_the_guidelines_put_them(built):
    version = setting("VELLASTRON_VERSION")
    assert set(built["packages"]) == set(PLACES)
    for name, package in built["packages"].items():
        paths = run(["rpm", "-qlp", package]).stdout.split()
        misplaced = [path for path in paths
                     if not any(re.fullmatch(place, path) for place in PLACES[name])]
        assert misplaced == [], name
        assert set(REQUIRED.get(name, [])) <= set(paths), name
        assert query(package, "%{VERSION}-%{RELEASE}") == version + "-1" + DIST
        assert query(package, "%{LICENSE}") == "MIT"

    common = built["packages"]["vellastron-common"]
    assert query(common, "%{ARCH}") == "noarch"
    # The report tool's byte code is in the package: Python writes none at
    # run time that rpm -e would leave behind.
    assert [path for path in run(["rpm", "-qlp", common]).stdout.split()
            if path.endswith(".cpython-%s%s.pyc" % sys.version_info[:2])]
    for stack in STACKS:
        package = built["packages"]["vellastron-" + stack]
        requires = run(["rpm", "-qp", "--requires", package]).stdout.splitlines()
        assert "vellastron-common = %s-1%s" % (version, DIST) in requires
        assert "%s(x86-64)" % stack in requires

    # The change log is the project's, at this version, with every entry of
    # CHANGELOG.md at or below it.
    changelog = run(["rpm", "-qp", "--changelog", built["source"]]).stdout
    assert re.match(r"\* \w{3} \w{3} \d+ \d{4} .+ - %s-1\n- " % re.escape(version), changelog)
    with open(os.path.join(setting("VELLASTRON_SOURCE_DIR"), "CHANGELOG.md")) as text:
        entries = re.findall(r"^## (\S+) - ", text.read(), re.MULTILINE)
    released = [entry for entry in entries if entry_at_or_below(entry, version)]
    listed = re.findall(r"^\* .* - (\S+)-1$", changelog, re.MULTILINE)
    assert [entry for entry in listed if entry != version] == [
        entry for entry in released if entry != version]


def stand_in_mpi_module(root, stack):
    """The module of a Rocky host's MPI stack, which rpm --nodeps did not
    install: it puts the stack's bin folder (in the scratch root) on PATH
    and names its suffix."""
    folder = root / "usr" / "share" / "modulefiles" / "mpi"
    folder.mkdir(parents=True, exist_ok=True)
    bin_folder = root / LIBDIR.lstrip("/") / stack / "bin"
    (folder / ("%s-%s" % (stack, ARCH))).write_text(
        "#%%Module1.0\nconflict mpi\nprepend-path PATH %s\nsetenv MPI_BIN %s\n"
        "setenv MPI_SUFFIX _%s\n" % (bin_folder, bin_folder, stack))
    return folder


# One shell session: a module loaded with no module use first, and what it
# made of PATH.
MODULE_SESSION = """
module load {module}
echo "status=$?"
echo "loaded=$LOADEDMODULES"
echo "benchmark=$(command -v vellastron-memory$MPI_SUFFIX)"
"""


def check_modules(root, home):
    """In a login shell whose module search path is a Rocky host's, rooted
    in the scratch root, vellastron loads and so does each build by name,
    with its stack's module, under Lmod and under Environment Modules. The
    Open MPI build is the default by the packages' choice, not by the order
    of the names: a build the site adds beside them (openmpi5, for Open
    MPI 5), which both module systems would take by its name, does not take
    its place."""
    modulepath = [root / folder.lstrip("/") for folder in RHEL_MODULEPATH]
    for stack in STACKS:
        stand_in_mpi_module(root, stack)
    site_build = root / "usr" / "share" / "modulefiles" / "vellastron" / "openmpi5"
    site_build.write_text("#%Module1.0\nconflict vellastron\n")
    cases = [("vellastron", "openmpi")] + [("vellastron/" + stack, stack) for stack in STACKS]
    for module, stack in cases:
        script = MODULE_SESSION.format(module=module)
        sessions = {"lmod": lmod_login_shell(script, home, modulepath),
                    "environment modules": environment_modules_shell(script, home, modulepath)}
        for system, values in sessions.items():
            where = (system, module, values)
            assert values.get("status") == "0", where
            assert set(values["loaded"].split(":")) == {
                "vellastron/" + stack, "mpi/%s-%s" % (stack, ARCH)}, where
            assert values["benchmark"] == str(stack_benchmark(root, stack)), where


# The launcher each batch script calls where the stack's module puts its
# own on PATH, and the implementation it names.
STACK_LAUNCHERS = {"openmpi": "mpirun", "mpich": "mpiexec"}
IMPLEMENTATIONS = {"openmpi": "Open MPI", "mpich": "MPICH"}


def stack_benchmark(root, stack):
    return root / LIBDIR.lstrip("/") / stack / "bin" / ("vellastron-memory_" + stack)


def run_stack_batch_script(root, stack, folder, host, settings=None):
    """The stack's installed batch script as a job runs it after "module
    load vellastron/STACK": the stack's bin folder and its launcher before
    the host's programs on PATH."""
    real = {"openmpi": setting("VELLASTRON_MPIEXEC"), "mpich": shutil.which("mpirun.mpich")}
    launcher = stack_launcher(folder / "launcher", STACK_LAUNCHERS[stack], real[stack], stack)
    script = root / "usr" / "share" / "vellastron" / "slurm" / ("%s.sbatch" % stack)
    return run_batch_script(script, folder / "run",
                            [launcher, stack_benchmark(root, stack).parent, host], settings)


def rpm_in(root, *arguments, check=True):
    return run(["rpm", "--root", root, "--dbpath", "/db"] + list(arguments), check=check)


def test_installed_packages_run_and_go_away_whole(built, tmp_path):
    root = tmp_path / "root"
    root.mkdir()
    packages = sorted(built["packages"].values())
    rpm_in(root, "--nodeps", "-i", *packages)
    names = sorted(built["packages"])
    try:
        assert sorted(rpm_in(root, "-qa", "--qf", "%{NAME}\n").stdout.split()) == names
        owned = set(rpm_in(root, "-qla").stdout.split())

        # Each installed batch script, on a host whose MPI comes with its
        # module, runs its stack's build with that stack's launcher, and the
        # helpers installed for both record the run.
        host = host_without_mpi(tmp_path / "host")
        results = []
        for stack in STACKS:
            job = run_stack_batch_script(root, stack, tmp_path / stack, host)
            assert job.status == 0 and "Thread(s): 2" in job.console, job.describe()
            assert len(job.results) == 1, job.describe()
            assert job.record["launcher_command"] == [STACK_LAUNCHERS[stack],
                                                      str(stack_benchmark(root, stack))]
            assert job.record["mpi"]["implementation"] == IMPLEMENTATIONS[stack]
            assert job.record["vellastron_version"] == setting("VELLASTRON_VERSION")
            results += job.results
        # MPICH's job runs under the bound installed with them, which
        # refuses a grace of 0 seconds before it starts the launcher.
        refused = run_stack_batch_script(root, "mpich", tmp_path / "no-grace", host,
                                         {"VELLASTRON_FINISH_GRACE": "0"})
        assert refused.status == 2, refused.describe()
        assert "end-after-report.sh GRACE LAUNCHER" in refused.errors, refused.describe()
        report = root / "usr" / "bin" / "vellastron-report"
        as_user = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
        shown = run([report, "show"] + results, env=as_user)
        assert shown.stdout.count("2 processes, results file") == len(STACKS)
        assert run([report, "--version"], env=as_user).stdout == (
            "vellastron-report %s\n" % setting("VELLASTRON_VERSION"))

        check_modules(root, tmp_path)
    finally:
        shutil.rmtree(root / "usr" / "share" / "modulefiles" / "mpi", ignore_errors=True)
        (root / "usr" / "share" / "modulefiles" / "vellastron" / "openmpi5").unlink(
            missing_ok=True)
        erased = rpm_in(root, "-e", *names, check=False)
    assert erased.returncode == 0, erased.stdout + erased.stderr
    assert rpm_in(root, "-qa").stdout == ""
    left = sorted(path for path in owned if os.path.lexists(str(root) + path))
    assert left == []
    files = [os.path.join(base, name) for base, _dirs, found in os.walk(root) for name in found
             if not os.path.join(base, name).startswith(str(root / "db"))]
    assert files == []


def test_a_file_installed_but_not_listed_fails_the_build(built, tmp_path):
    # The build tree of the fixture's build is reused: only %install and the
    # check of the file lists run again.
    listed = "%{_datadir}/vellastron/vellastron-alerts.yml\n"
    with open(build_file()) as text:
        good = text.read()
    assert good.count(listed) == 1
    broken = tmp_path / os.path.basename(build_file())
    broken.write_text(good.replace(listed, ""))
    failed = rpmbuild(built["top"], "-bi", "--short-circuit", "--nocheck", broken, check=False)
    assert failed.returncode != 0
    output = failed.stdout
    assert "Installed (but unpackaged) file(s) found" in output
    assert "/usr/share/vellastron/vellastron-alerts.yml" in output.split(
        "Installed (but unpackaged) file(s) found")[-1]
