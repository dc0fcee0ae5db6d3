"""The source archive that CPack makes: the tracked sources under one
versioned folder, and nothing that a build, a run, a release or git leaves
in the tree (the build folders, dist/, .git, Python's byte code, results
files), even when such things lie in the tree it is made from."""

# ctest: no jobs (runs beside other tests)

import pathlib
import subprocess
import tarfile

from installed import make_source_archive, setting
from vellastron_testing import RESULTS_PREFIX


def test_source_archive_holds_the_sources_and_no_build_output(tmp_path):
    source = pathlib.Path(setting("VELLASTRON_SOURCE_DIR"))
    version = setting("VELLASTRON_VERSION")
    # Leftovers of a run of the report tool's tests, of the benchmark and of
    # scripts/release.sh.
    planted = [source / "tools" / "report" / "vellastron_report" / "__pycache__" / "x.pyc",
               source / (RESULTS_PREFIX + "h @ local date x.txt"),
               source / "dist" / "SHA256SUMS"]
    planted = [path for path in planted if not path.exists()]
    made_folders = [path.parent for path in planted if not path.parent.exists()]
    for path in planted:
        path.parent.mkdir(exist_ok=True)
        path.write_text("left over\n")
    try:
        archive = make_source_archive(tmp_path)
    finally:
        for path in planted:
            path.unlink()
        for folder in made_folders:
            folder.rmdir()
    with tarfile.open(archive) as tar:
        names = tar.getnames()
    top = "vellastron-%s" % version
    assert {name.split("/")[0] for name in names} == {top}
    inside = {name[len(top) + 1:] for name in names if name != top}

    tracked = subprocess.run(["git", "-C", str(source), "ls-files"], capture_output=True,
                             text=True, stdin=subprocess.DEVNULL, timeout=60)
    if tracked.returncode == 0:
        missing = [name for name in tracked.stdout.splitlines()
                   if name not in inside and (source / name).exists()]
        assert missing == []
    else:
        for name in ("CMakeLists.txt", "docs/man/vellastron-memory.1", "src/main.cpp"):
            assert name in inside

    unwanted = [name for name in inside
                if name.split("/")[0] in ("build", "dist", ".git")
                or "__pycache__" in name.split("/") or name.endswith(".pyc")
                or RESULTS_PREFIX in name]
    assert unwanted == []
