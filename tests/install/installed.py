"""Shared helpers of the tests of the installed tree and the packages: the
build's settings from the environment (set by ctest), commands run with an
empty standard input and a time limit, the skip rule of tests that need
root, and where the packages under test are made: in a temporary folder,
or, when scripts/release.sh runs the tests (VELLASTRON_RELEASE_BUILD), in
its folder, where they are kept for the release and made from its source
archive."""

import os
import pathlib
import shutil
import subprocess

import pytest

from vellastron_testing import refuse_job_where_none_is_claimed


def setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip("needs %s (set by the build's ctest)" % name)
    return value


def run(argv, check=True, timeout=300, **options):
    if os.environ.get("VELLASTRON_MPIEXEC") in argv:
        refuse_job_where_none_is_claimed()
    finished = subprocess.run([str(a) for a in argv], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=timeout, **options)
    if check:
        assert finished.returncode == 0, "%s: status %d\n%s%s" % (
            " ".join(str(a) for a in argv), finished.returncode, finished.stdout,
            finished.stderr)
    return finished


def unavailable(reason):
    """Skips the test, or fails it where the project's CI demands the tests
    that need root (VELLASTRON_MULTIHOST_REQUIRED=1)."""
    if os.environ.get("VELLASTRON_MULTIHOST_REQUIRED") == "1":
        pytest.fail("required here, but %s" % reason)
    pytest.skip(reason)


def install_tree(prefix):
    """cmake --install of the build into prefix."""
    run([setting("VELLASTRON_CMAKE"), "--install", setting("VELLASTRON_BUILD_DIR"),
         "--prefix", prefix])


def make_source_archive(folder):
    """The build's source archive, made by CPack in folder."""
    run([setting("VELLASTRON_CPACK"), "--config", "CPackSourceConfig.cmake", "-G", "TGZ",
         "-B", folder], cwd=setting("VELLASTRON_BUILD_DIR"), timeout=600)
    return pathlib.Path(folder) / source_archive_name()


def source_archive_name():
    return "vellastron-%s.tar.gz" % setting("VELLASTRON_VERSION")


def release_build():
    folder = os.environ.get("VELLASTRON_RELEASE_BUILD")
    return pathlib.Path(folder) if folder else None


def packages_folder(tmp_path_factory, name):
    """An empty folder to make packages in: release_build()/name for a
    release, a temporary one otherwise."""
    release = release_build()
    if release is None:
        return tmp_path_factory.mktemp(name)
    folder = release / name
    shutil.rmtree(folder, ignore_errors=True)
    folder.mkdir(parents=True)
    return folder


def source_archive_in(folder):
    """The source archive, in folder: a copy of the release's
    (release_build()/source), or one that CPack makes."""
    release = release_build()
    if release is None:
        return make_source_archive(folder)
    made = release / "source" / source_archive_name()
    assert made.is_file(), "scripts/release.sh makes %s first" % made
    pathlib.Path(folder).mkdir(parents=True, exist_ok=True)
    return pathlib.Path(shutil.copy2(made, folder))
