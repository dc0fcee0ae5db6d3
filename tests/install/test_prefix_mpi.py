"""The benchmark built against an MPI installed outside the system's paths,
as a site's MPI often is, and installed into a software tree: its
modulefile loads the module of that MPI (VELLASTRON_MPI_MODULE), and the
installed benchmark finds that MPI's library by its RUNPATH, with no
LD_LIBRARY_PATH. The MPI is Debian's MPICH, its packages' files copied
into a prefix of their own (its compiler wrappers told so); the job runs
in a mount namespace where the system's copy of the library is hidden
(/dev/null bound over it), so that nothing but the prefix's can be found:
the system's own MPICH programs fail there, the benchmark's two-process
job under the prefix's launcher reports, and ldd names the prefix's
library.

Needs root (the mount namespace), Debian's MPICH packages and Lmod:
elsewhere it is skipped with its reason (and fails where
VELLASTRON_MULTIHOST_REQUIRED=1 demands the root-only tests)."""

import os
import pathlib
import re
import shutil

import pytest

from installed import run, setting, unavailable
from vellastron_testing import refuse_job_where_none_is_claimed

MPICH_PACKAGES = ("libmpich12", "libmpich-dev", "mpich")
MPI_MODULE = "mpich-prefix/4"
LMOD_INIT = "/usr/share/lmod/lmod/init/bash"


def package_files(package):
    listed = run(["dpkg", "-L", package]).stdout.split("\n")
    return [path for path in listed
            if path and (os.path.islink(path) or os.path.isfile(path))]


def mpi_in_prefix(prefix):
    """Debian's MPICH copied into prefix (prefix/usr/...), its wrappers and
    launcher under their plain names in prefix/usr/bin, its wrappers
    pointing into the prefix."""
    for package in MPICH_PACKAGES:
        for path in package_files(package):
            target = prefix / path.lstrip("/")
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(path, target, follow_symlinks=False)
    usr = prefix / "usr"
    for wrapper in ("mpicc.mpich", "mpicxx.mpich"):
        script = usr / "bin" / wrapper
        text = script.read_text()
        for name in ("prefix", "exec_prefix", "includedir", "libdir"):
            text, count = re.subn(r"^%s=/usr" % name, "%s=%s" % (name, usr), text,
                                  flags=re.MULTILINE)
            assert count == 1, (wrapper, name)
        script.write_text(text)
    for name, program in (("mpicc", "mpicc.mpich"), ("mpicxx", "mpicxx.mpich"),
                          ("mpiexec", "mpiexec.hydra")):
        (usr / "bin" / name).symlink_to(program)
    return usr


def system_library_files():
    """The files of the system's MPICH library, which the job's namespace hides."""
    return [path for path in package_files("libmpich12")
            if not os.path.islink(path) and ".so" in path]


@pytest.fixture(scope="module")
def installed(tmp_path_factory):
    if os.geteuid() != 0:
        unavailable("hiding the system's MPI library in a mount namespace needs root")
    for tool in ("unshare", "mount", "dpkg", "ldd", "readelf", "mpicc.mpich"):
        if shutil.which(tool) is None:
            unavailable("'%s' is not installed (util-linux, dpkg, libc-bin, binutils, "
                        "libmpich-dev)" % tool)
    if not os.path.isfile(LMOD_INIT):
        unavailable("needs Debian's lmod (%s)" % LMOD_INIT)
    place = tmp_path_factory.mktemp("prefix-mpi")
    mpi = mpi_in_prefix(place / "mpich")
    modules = place / "site-modules"
    (modules / "mpich-prefix").mkdir(parents=True)
    (modules / "mpich-prefix" / "4.lua").write_text(
        'prepend_path("PATH", "%s")\n' % (mpi / "bin"))
    build = place / "build"
    run([setting("VELLASTRON_CMAKE"), "-S", setting("VELLASTRON_SOURCE_DIR"), "-B", build,
         "-DMPI_C_COMPILER=%s" % (mpi / "bin" / "mpicc"),
         "-DMPI_CXX_COMPILER=%s" % (mpi / "bin" / "mpicxx"),
         "-DVELLASTRON_MPI_MODULE=%s" % MPI_MODULE], timeout=300)
    run([setting("VELLASTRON_CMAKE"), "--build", build, "-j", str(os.cpu_count() or 1)],
        timeout=900)
    tree = place / "tree"
    run([setting("VELLASTRON_CMAKE"), "--install", build, "--prefix", tree])
    return {"place": place, "mpi": mpi, "modules": modules, "tree": tree}


# The job's session, in a mount namespace of its own: the system's MPICH
# library hidden, then a shell with Lmod that loads the tree's module with
# no module of MPI loaded before.
SESSION = """
set -u
for file in {hidden}; do mount --bind /dev/null "$file" || exit 10; done
/usr/bin/mpichversion >/dev/null 2>&1
echo "system_mpich=$?"
source {lmod_init}
module use {site_modules}
module use {tree_modules}
module load vellastron || exit 11
echo "loaded=$(module --terse list 2>&1 | tr '\\n' ' ')"
echo "mpiexec=$(command -v mpiexec)"
benchmark=$(command -v vellastron-memory)
echo "benchmark=$benchmark"
echo "runpath=$(readelf -d "$benchmark" | sed -n 's/.*(RUNPATH).*\\[\\(.*\\)\\]/\\1/p')"
echo "library=$(ldd "$benchmark" | sed -n 's/^\\s*libmpich\\.so\\.12 => \\(\\S*\\).*/\\1/p')"
cd {job}
timeout 300 mpiexec -n 2 vellastron-memory </dev/null >console.txt 2>errors.txt
echo "job=$?"
"""


def test_install_against_an_mpi_in_a_prefix_loads_it_and_finds_its_library(installed):
    mpi, tree = installed["mpi"], installed["tree"]
    library_folder = mpi / "lib" / "x86_64-linux-gnu"
    job = installed["place"] / "job"
    job.mkdir()
    script = SESSION.format(hidden=" ".join(system_library_files()), lmod_init=LMOD_INIT,
                            site_modules=installed["modules"],
                            tree_modules=tree / "share" / "modulefiles", job=job)
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("LMOD", "MODULE", "_ModuleTable", "__LMOD", "LD_"))}
    refuse_job_where_none_is_claimed()
    finished = run(["unshare", "--mount", "--propagation", "private", "bash", "--noprofile",
                    "--norc", "-c", script], env=env, check=False, timeout=600)
    values = dict(line.split("=", 1) for line in finished.stdout.splitlines() if "=" in line)
    described = finished.stdout + finished.stderr
    assert finished.returncode == 0, described
    # The system's MPICH library is out of reach in the namespace.
    assert values["system_mpich"] != "0", described
    assert set(values["loaded"].split()) == {
        MPI_MODULE, "vellastron/%s" % setting("VELLASTRON_VERSION")}, described
    assert values["mpiexec"] == str(mpi / "bin" / "mpiexec")
    assert values["benchmark"] == str(tree / "bin" / "vellastron-memory")
    assert str(library_folder) in values["runpath"].split(":")
    assert pathlib.Path(values["library"]).parent == library_folder, described
    assert values["job"] == "0", (job / "errors.txt").read_text()
    console = (job / "console.txt").read_text()
    assert "Thread(s): 2" in console
    assert len(list(job.glob("results_memory_windows_clusters_mac_mx @ *.txt"))) == 1
