"""scripts/release.sh's decisions, in a clone of the checkout where the
tests make their own tags and commits (--dry-run: it checks the request,
says what it would make and stops before building): a tag vX.Y.Z of the
project's version, checked out clean, with its changelog entry and a real
address, is released; an untagged ref, a tag of another version, a tree
with changes or checked out elsewhere, a version without an entry, an
address of the documentation domain or none, a key that is not there and
a signed tag whose signature does not verify are refused before anything is
built, each with its reason. A snapshot is
made only when asked for, labelled X.Y.Z~gitYYYYMMDD.COMMIT from its
commit, and has no recipes. scripts/checksums.sh, which the release runs
over what it made, writes SHA256SUMS and signs it with a throwaway gpg key
that a user's gpg --verify and sha256sum -c then accept; a changed file or
a changed SHA256SUMS is caught.

The full release (every package built and checked, then signed) is what
scripts/release.sh itself does; it runs these tests' neighbours, not these,
since its tree is no checkout."""

# ctest: no jobs (runs beside other tests)

import os
import re
import shutil
import subprocess

import pytest

from installed import run, setting

ADDRESS = "https://releases.vellastron.test/vellastron"


def git(clone, *arguments):
    return run(["git", "-C", clone] + list(arguments)).stdout.strip()


@pytest.fixture
def clone(tmp_path):
    source = setting("VELLASTRON_SOURCE_DIR")
    if shutil.which("git") is None or subprocess.run(
            ["git", "-C", source, "rev-parse", "--git-dir"], capture_output=True,
            stdin=subprocess.DEVNULL).returncode != 0:
        pytest.skip("needs a git checkout of the project")
    folder = tmp_path / "clone"
    run(["git", "clone", "-q", "--no-hardlinks", source, folder], timeout=300)
    git(folder, "config", "user.email", "tests@vellastron.test")
    git(folder, "config", "user.name", "Tests")
    return folder


def project_version(clone):
    text = (clone / "CMakeLists.txt").read_text()
    return re.search(r"^project\(Vellastron VERSION ([0-9.]+) ", text, re.MULTILINE).group(1)


def release(clone, *arguments):
    return run([clone / "scripts" / "release.sh", "--dry-run"] + list(arguments), check=False,
               timeout=120)


def commit_change(clone, path, text, message):
    (clone / path).write_text(text)
    git(clone, "commit", "-q", "-am", message)


# Each refusal: how the clone is prepared (given the tag of its version),
# the arguments, and the reason given.
def untagged(clone, tag):
    return ["--url", ADDRESS, "HEAD"]


def documentation_domain(clone, tag):
    git(clone, "tag", tag)
    return ["--url", "https://example.org/vellastron/releases", tag]


def documentation_homepage(clone, tag):
    git(clone, "tag", tag)
    return ["--url", ADDRESS, "--homepage", "https://www.example.com/", tag]


def no_address(clone, tag):
    git(clone, "tag", tag)
    return [tag]


def other_version(clone, tag):
    git(clone, "tag", "v9.9.9")
    return ["--url", ADDRESS, "v9.9.9"]


def changed_tree(clone, tag):
    git(clone, "tag", tag)
    with open(clone / "README.md", "a") as readme:
        readme.write("a change\n")
    return ["--url", ADDRESS, tag]


def elsewhere(clone, tag):
    git(clone, "tag", tag)
    commit_change(clone, "README.md", (clone / "README.md").read_text() + "more\n", "More")
    return ["--url", ADDRESS, tag]


def no_entry(clone, tag):
    version = project_version(clone)
    text = re.sub(r"^## %s - .*$" % re.escape(version), "## 0.0.1 - 2000-01-01",
                  (clone / "CHANGELOG.md").read_text(), flags=re.MULTILINE)
    commit_change(clone, "CHANGELOG.md", text, "No entry")
    git(clone, "tag", tag)
    return ["--url", ADDRESS, tag]


def snapshot_with_address(clone, tag):
    return ["--snapshot", "--url", ADDRESS]


def missing_key(clone, tag):
    git(clone, "tag", tag)
    return ["--url", ADDRESS, "--sign", "nobody@vellastron.test", tag]


REFUSALS = [
    (untagged, r"HEAD is not a release tag: a release is the tag vX\.Y\.Z of the project's "
               r"version .* make a snapshot \(--snapshot\)"),
    (documentation_domain, r"--url https://example\.org/vellastron/releases is an address of "
                           r"the documentation domain example\.org"),
    (documentation_homepage, r"--homepage https://www\.example\.com/ is an address of the "
                             r"documentation domain www\.example\.com"),
    (no_address, r"--url URL is needed"),
    (other_version, r"the tag v9\.9\.9 is not the project's version there"),
    (changed_tree, r"the checkout has changes that v[0-9.]+ does not hold"),
    (elsewhere, r"check out v[0-9.]+ first"),
    (no_entry, r"CHANGELOG\.md at v[0-9.]+ has no entry of [0-9.]+"),
    (snapshot_with_address, r"--url names where a release is published; a snapshot is "
                            r"published nowhere"),
    (missing_key, r"no secret key nobody@vellastron\.test"),
]


@pytest.mark.parametrize("prepare,reason", REFUSALS, ids=[r[0].__name__ for r in REFUSALS])
def test_release_refuses_before_building(clone, prepare, reason):
    arguments = prepare(clone, "v" + project_version(clone))
    refused = release(clone, *arguments)
    assert refused.returncode == 2, refused.stdout + refused.stderr
    assert re.search(r"^release: " + reason, refused.stderr, re.MULTILINE), refused.stderr
    assert not (clone / "build").exists() and not (clone / "dist").exists()


def test_a_clean_tag_of_the_version_is_released_with_its_recipes(clone):
    version = project_version(clone)
    git(clone, "tag", "-a", "-m", "Vellastron " + version, "v" + version)
    made = release(clone, "--url", ADDRESS + "/", "v" + version)
    assert made.returncode == 0, made.stderr
    lines = made.stdout.splitlines()
    assert lines[0] == "release: the release %s of v%s (%s)" % (
        version, version, git(clone, "rev-parse", "HEAD"))
    listed = [line.strip() for line in lines[1:]]
    assert {"vellastron-%s.tar.gz" % version, "vellastron-%s-1.src.rpm" % version,
            "vellastron.spec", "spack/spack_repo/vellastron/packages/vellastron/package.py",
            "easybuild/Vellastron-%s-gompi-2023b.eb" % version, "SHA256SUMS"} <= set(listed)
    assert not [name for name in listed if name.endswith(".x86_64.rpm")]


def test_snapshot_is_labelled_with_its_commit_and_has_no_recipes(clone):
    version = project_version(clone)
    commit_change(clone, "README.md", (clone / "README.md").read_text() + "more\n", "More")
    made = release(clone, "--snapshot")
    assert made.returncode == 0, made.stderr
    date = run(["git", "-C", clone, "log", "-1", "--format=%cd",
                "--date=format-local:%Y%m%d"], env=dict(os.environ, TZ="UTC")).stdout.strip()
    label = "%s~git%s.%s" % (version, date, git(clone, "rev-parse", "--short=7", "HEAD"))
    lines = made.stdout.splitlines()
    assert lines[0].startswith("release: the snapshot %s of HEAD " % label)
    listed = [line.strip() for line in lines[1:]]
    assert {"vellastron-%s.tar.gz" % label, "vellastron_%s_amd64.deb" % label,
            "vellastron-%s-1.src.rpm" % label, "vellastron-%s-win64.msi" % label} <= set(listed)
    assert not [name for name in listed if name.startswith(("spack/", "easybuild/"))]
    # Not a release, however it is asked for.
    assert release(clone, "HEAD").returncode == 2


@pytest.fixture
def gnupg(tmp_path, monkeypatch):
    """A throwaway signing key in a keyring of its own: its address."""
    if shutil.which("gpg") is None:
        pytest.skip("'gpg' is not installed (gnupg)")
    home = tmp_path / "gnupg"
    home.mkdir(mode=0o700)
    monkeypatch.setenv("GNUPGHOME", str(home))
    address = "release-test@vellastron.test"
    run(["gpg", "--batch", "--passphrase", "", "--quick-gen-key",
         "Release test <%s>" % address, "ed25519", "sign", "1d"], timeout=120)
    return address


def test_checksums_are_signed_and_verify_as_a_user_checks_them(tmp_path, gnupg):
    release_folder = tmp_path / "dist"
    (release_folder / "spack").mkdir(parents=True)
    (release_folder / "vellastron-1.0.0.tar.gz").write_bytes(b"archive")
    (release_folder / "spack" / "package.py").write_text("recipe\n")
    script = os.path.join(setting("VELLASTRON_SOURCE_DIR"), "scripts", "checksums.sh")
    run([script, release_folder, gnupg])
    sums = (release_folder / "SHA256SUMS").read_text().splitlines()
    assert [line.split("  ", 1)[1] for line in sums] == [
        "spack/package.py", "vellastron-1.0.0.tar.gz"]
    verified = run(["gpg", "--verify", "SHA256SUMS.asc", "SHA256SUMS"], cwd=release_folder)
    assert "Good signature from \"Release test <%s>\"" % gnupg in verified.stderr
    run(["sha256sum", "-c", "SHA256SUMS"], cwd=release_folder)

    # A file changed after the release, and SHA256SUMS changed to match it.
    (release_folder / "vellastron-1.0.0.tar.gz").write_bytes(b"another archive")
    assert run(["sha256sum", "-c", "SHA256SUMS"], cwd=release_folder,
               check=False).returncode != 0
    (release_folder / "SHA256SUMS").write_text("\n".join(sums[:1]) + "\n")
    assert run(["gpg", "--verify", "SHA256SUMS.asc", "SHA256SUMS"], cwd=release_folder,
               check=False).returncode != 0

    # Without a key it writes the sums alone; with one it does not have, it
    # changes nothing.
    run([script, release_folder])
    assert not (release_folder / "SHA256SUMS.asc").exists()
    unsigned = (release_folder / "SHA256SUMS").read_text()
    missing = run([script, release_folder, "nobody@vellastron.test"], check=False)
    assert missing.returncode != 0
    assert "no secret key nobody@vellastron.test" in missing.stderr
    assert (release_folder / "SHA256SUMS").read_text() == unsigned


def test_a_signed_tag_must_verify(clone, gnupg, tmp_path, monkeypatch):
    version = project_version(clone)
    tag = "v" + version
    git(clone, "-c", "user.signingkey=" + gnupg, "tag", "-s", "-m", "Vellastron " + version, tag)
    made = release(clone, "--url", ADDRESS, tag)
    assert made.returncode == 0, made.stderr
    # The same tag where the keyring does not hold the key that signed it.
    stranger = tmp_path / "other-gnupg"
    stranger.mkdir(mode=0o700)
    monkeypatch.setenv("GNUPGHOME", str(stranger))
    refused = release(clone, "--url", ADDRESS, tag)
    assert refused.returncode == 2
    assert "release: the signature of the tag %s does not verify" % tag in refused.stderr
