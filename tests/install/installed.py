"""Shared helpers of the tests of the installed tree and the packages: the
build's settings from the environment (set by ctest), commands run with an
empty standard input and a time limit, and the skip rule of tests that
need root."""

import os
import pathlib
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
    return pathlib.Path(folder) / ("vellastron-%s.tar.gz" % setting("VELLASTRON_VERSION"))
