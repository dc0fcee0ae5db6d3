"""A snapshot's tree, as scripts/release.sh --snapshot exports it (the
source archive of this build with the file SNAPSHOT added), configured: its
labelled version X.Y.Z~gitYYYYMMDD.COMMIT is in everything the packages
carry (the change log's first entry, the RPM build file, the source
archive's name and folder, which keeps the file, the report tool's
version, the man pages and the modulefile's name), its build file names its
archive without an address and passes rpmlint with its source RPM (the one
warning that this brings accepted for snapshots alone), and it has no
recipes. A SNAPSHOT that is not a label of the project's version
fails the configuration."""

# ctest: no jobs (runs beside other tests)

import re
import shutil
import tarfile

import pytest

from installed import make_source_archive, run, setting

LABEL_SUFFIX = "~git20261214.abc1234"


def configure(tree, build):
    return run([setting("VELLASTRON_CMAKE"), "-S", tree, "-B", build,
                "-DMPI_C_COMPILER=mpicc.openmpi", "-DMPI_CXX_COMPILER=mpicxx.openmpi"],
               check=False, timeout=300)


@pytest.fixture(scope="module")
def tree(tmp_path_factory):
    if shutil.which("mpicc.openmpi") is None:
        pytest.skip("'mpicc.openmpi' is not installed (libopenmpi-dev)")
    place = tmp_path_factory.mktemp("snapshot")
    archive = make_source_archive(place)
    with tarfile.open(archive) as tar:
        tar.extractall(place / "unpacked")
    (tree,) = (place / "unpacked").iterdir()
    text = (tree / "CMakeLists.txt").read_text()
    version = re.search(r"^project\(Vellastron VERSION ([0-9.]+) ", text, re.MULTILINE).group(1)
    return {"place": place, "tree": tree, "version": version}


@pytest.fixture(scope="module")
def snapshot(tree):
    label = tree["version"] + LABEL_SUFFIX
    (tree["tree"] / "SNAPSHOT").write_text(label + "\n")
    build = tree["place"] / "build"
    configured = configure(tree["tree"], build)
    assert configured.returncode == 0, configured.stdout + configured.stderr
    # Its source archive, as the release makes it from the tree's build.
    sources = tree["place"] / "SOURCES"
    run([setting("VELLASTRON_CPACK"), "--config", "CPackSourceConfig.cmake", "-G", "TGZ",
         "-B", sources], cwd=build, timeout=600)
    (archive,) = sources.glob("*.tar.gz")
    return dict(tree, label=label, build=build, archive=archive)


def test_every_package_carries_the_snapshots_label(snapshot):
    build, label = snapshot["build"], snapshot["label"]
    cache = (build / "CMakeCache.txt").read_text()
    assert "VELLASTRON_VERSION:INTERNAL=%s\n" % label in cache
    changelog = (build / "packaging" / "changelog").read_text()
    assert changelog.startswith("vellastron (%s) unstable; urgency=medium\n" % label)
    spec = (build / "packaging" / "rpm" / "vellastron.spec").read_text()
    assert re.search(r"^Version: +%s$" % re.escape(label), spec, re.MULTILINE)
    assert re.search(r"^Source0: +%\{name\}-%\{version\}\.tar\.gz$", spec, re.MULTILINE)
    assert re.search(r"^\* .* - %s-1$" % re.escape(label), spec, re.MULTILINE)
    built_version = (build / "tools" / "report" / "_built_version.py").read_text()
    assert built_version == 'VERSION = "%s"\n' % label
    assert '"Vellastron %s"' % label in (build / "man" / "vellastron-memory.1").read_text()
    assert (build / "modulefile" / ("%s.lua" % label)).is_file()

    archive = snapshot["archive"]
    assert archive.name == "vellastron-%s.tar.gz" % label
    with tarfile.open(archive) as tar:
        assert "vellastron-%s/SNAPSHOT" % label in tar.getnames()
        top = {name.split("/")[0] for name in tar.getnames()}
    assert top == {"vellastron-%s" % label}

    # No recipe names it.
    render = run([setting("VELLASTRON_CMAKE"), "-DVELLASTRON_SOURCE_ARCHIVE=%s" % archive,
                  "-DVELLASTRON_RECIPES_DIR=%s" % (snapshot["place"] / "recipes"), "-P",
                  build / "packaging" / "render-recipes.cmake"], check=False)
    assert render.returncode != 0
    assert "is a snapshot" in render.stderr


def test_snapshot_source_rpm_passes_rpmlint(snapshot):
    for tool in ("rpmbuild", "rpmlint"):
        if shutil.which(tool) is None:
            pytest.skip("'%s' is not installed (rpm, rpmlint)" % tool)
    top = snapshot["place"] / "rpmbuild"
    (top / "SOURCES").mkdir(parents=True)
    shutil.copy2(snapshot["archive"], top / "SOURCES")
    spec = snapshot["build"] / "packaging" / "rpm" / "vellastron.spec"
    run(["rpmbuild", "--define", "_topdir %s" % top, "-bs", spec])
    (source,) = top.glob("SRPMS/*.rpm")
    assert source.name == "vellastron-%s-1.src.rpm" % snapshot["label"]
    settings = snapshot["tree"] / "packaging" / "rpm"
    checked = run(["rpmlint", "-c", settings / "rpmlint.toml", "-r",
                   settings / "snapshot.rpmlintrc", spec, source], check=False, timeout=600)
    assert " 0 errors, 0 warnings" in checked.stdout, checked.stdout


def test_a_snapshot_of_another_version_fails_the_configuration(tree):
    bad = tree["place"] / "bad-tree"
    shutil.copytree(tree["tree"], bad)
    (bad / "SNAPSHOT").write_text("9.9.9" + LABEL_SUFFIX + "\n")
    refused = configure(bad, tree["place"] / "bad-build")
    assert refused.returncode != 0
    assert re.search(r"is not a snapshot of\s+%s" % re.escape(tree["version"]),
                     refused.stdout + refused.stderr)
