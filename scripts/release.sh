#!/usr/bin/env bash
# Usage: scripts/release.sh --url URL [--homepage URL] [--sign KEY] [--dry-run] vX.Y.Z
#        scripts/release.sh --snapshot [--homepage URL] [--sign KEY] [--dry-run] [REF]
# Makes a release, or a snapshot, from a clean tree of it, checks it, and
# puts it into dist/ with SHA256SUMS:
#   vellastron-VERSION.tar.gz                  the source archive
#   vellastron_VERSION_amd64.deb               the Debian package (Open MPI)
#   vellastron-VERSION-1.src.rpm               the source RPM, from which a
#   vellastron.spec                            site builds the RPMs on its own
#                                              distribution, and its build file
#   spack/spack_repo/vellastron/               a Spack repository
#   easybuild/Vellastron-VERSION-gompi-2023b.eb
#   vellastron-VERSION-win64.zip, vellastron-VERSION-win64.msi
# and, with --sign KEY, SHA256SUMS.asc: SHA256SUMS signed with that gpg key
# (scripts/checksums.sh), checked before the release is kept.
#
# A release is the tag vX.Y.Z of the project's version (X.Y.Z in the tag's
# CMakeLists.txt), checked out in a clean tree, with an entry of X.Y.Z in
# its CHANGELOG.md; a signed tag's signature must verify. --url says where its archives are published: the
# recipes download URL/vellastron-X.Y.Z.tar.gz; --homepage is the project's
# page that the packages name (the --url when not given). An address of the
# documentation domains (example.org, .com, .net) is refused.
#
# Anything else is a snapshot, made only when asked for (--snapshot; REF is
# HEAD when not given): every artifact's version is X.Y.Z~gitYYYYMMDD.COMMIT
# (the commit's date and its short hash), which dpkg and rpm sort before
# X.Y.Z, and its tree holds that version in the file SNAPSHOT. A snapshot is
# published nowhere: it has no Spack or EasyBuild recipe, and its build file
# names its source archive without an address.
#
# --dry-run checks the request and prints what would be made, and stops.
#
# The tree holds the commit's tracked files only (git archive), in
# build/release/tree, and is built with its own scripts. The suite's tests
# of the packages (tests/install: the source archive, the source RPM and
# rpmlint, the .deb and the RPMs built from the source RPM, installed and
# run, their modulefiles, the recipes) make the packages they check from the
# release's source archive and keep them for it (VELLASTRON_RELEASE_BUILD);
# the windows stage builds and checks the Windows files. A check that fails
# or is skipped, or an artifact that is missing, fails the release and
# leaves dist/ as it was. Run it as root on Debian 12, as CI runs the suite:
# the packages' tests install them.
set -euo pipefail

usage() {
  echo "usage: $0 --url URL [--homepage URL] [--sign KEY] [--dry-run] vX.Y.Z" >&2
  echo "       $0 --snapshot [--homepage URL] [--sign KEY] [--dry-run] [REF]" >&2
  exit 2
}
refuse() {
  echo "release: $*" >&2
  exit 2
}

snapshot=false dry_run=false url="" homepage="" key="" ref=""
while [ $# -gt 0 ]; do
  case $1 in
    --snapshot) snapshot=true ;;
    --dry-run) dry_run=true ;;
    --url | --homepage | --sign)
      [ $# -ge 2 ] || usage
      case $1 in
        --url) url=$2 ;;
        --homepage) homepage=$2 ;;
        --sign) key=$2 ;;
      esac
      shift ;;
    -*) usage ;;
    *) [ -z "$ref" ] || usage; ref=$1 ;;
  esac
  shift
done

checkout=$(cd "$(dirname "$0")/.." && pwd)
git_checkout() { git -C "$checkout" "$@"; }

# check_address NAME URL : an address the packages may name.
check_address() {
  local host
  host=$(printf '%s\n' "$2" | sed -n 's|^https\{0,1\}://\([^/:?#]*\).*|\1|p' |
    tr '[:upper:]' '[:lower:]')
  [[ $host == *.* ]] || refuse "$1 $2 is not an http:// or https:// address of a host"
  case $host in
    example.org | example.com | example.net | *.example.org | *.example.com | *.example.net)
      refuse "$1 $2 is an address of the documentation domain $host: name where the" \
        "release is published" ;;
  esac
}

if $snapshot; then
  ref=${ref:-HEAD}
  [ -z "$url" ] || refuse "--url names where a release is published; a snapshot is published" \
    "nowhere and has no recipe to name it"
else
  [ -n "$ref" ] || usage
fi
if ! commit=$(git_checkout rev-parse --verify --quiet "$ref^{commit}"); then
  refuse "no commit $ref"
fi
version=$(git_checkout show "$commit:CMakeLists.txt" |
  sed -n 's/^project(Vellastron VERSION \([0-9][0-9.]*\) .*/\1/p')
[ -n "$version" ] || refuse "no version in the CMakeLists.txt of $ref"

if $snapshot; then
  label=$version~git$(TZ=UTC git_checkout log -1 --format=%cd --date=format-local:%Y%m%d \
    "$commit").$(git_checkout rev-parse --short=7 "$commit")
else
  # A release tag, of the project's version, checked out and clean: the
  # release is made by the tag's own scripts, from nothing but the tag.
  if [[ ! $ref =~ ^v[0-9]+\.[0-9]+\.[0-9]+$ ]] ||
    ! git_checkout rev-parse --verify --quiet "refs/tags/$ref" >/dev/null; then
    refuse "$ref is not a release tag: a release is the tag vX.Y.Z of the project's version" \
      "($version at $ref); for anything else, make a snapshot (--snapshot)"
  fi
  [ "$ref" = "v$version" ] || refuse "the tag $ref is not the project's version there" \
    "($version in its CMakeLists.txt)"
  # A signed tag (git tag -s) is the maintainer's word for the release:
  # its signature must verify with the keys this keyring holds.
  if [ "$(git_checkout cat-file -t "refs/tags/$ref")" = tag ] &&
    git_checkout cat-file tag "refs/tags/$ref" | grep -q -- '-----BEGIN PGP SIGNATURE-----'; then
    git_checkout verify-tag "$ref" >/dev/null 2>&1 ||
      refuse "the signature of the tag $ref does not verify (git verify-tag $ref)"
  fi
  [ "$(git_checkout rev-parse HEAD)" = "$commit" ] ||
    refuse "check out $ref first: a release is made by the tag's own scripts"
  [ -z "$(git_checkout status --porcelain --untracked-files=no)" ] ||
    refuse "the checkout has changes that $ref does not hold: commit or stash them"
  git_checkout show "$commit:CHANGELOG.md" | grep -Eq "^## $version - [0-9]{4}-[0-9]{2}-[0-9]{2}$" ||
    refuse "CHANGELOG.md at $ref has no entry of $version (## $version - YYYY-MM-DD)"
  [ -n "$url" ] || refuse "--url URL is needed: where the release's archives are published," \
    "which its recipes download from"
  label=$version
fi
homepage=${homepage:-$url}
[ -z "$url" ] || check_address --url "$url"
[ -z "$homepage" ] || check_address --homepage "$homepage"
url=${url%/}
if [ -n "$key" ] && ! gpg --batch --list-secret-keys "$key" >/dev/null 2>&1 </dev/null; then
  refuse "no secret key $key in the gpg keyring to sign SHA256SUMS with"
fi

# What the release holds, besides SHA256SUMS (and SHA256SUMS.asc).
expected=(
  "vellastron-$label.tar.gz"
  "vellastron_${label}_amd64.deb"
  "vellastron-$label-1.src.rpm"
  "vellastron.spec"
  "vellastron-$label-win64.zip"
  "vellastron-$label-win64.msi"
)
if ! $snapshot; then
  expected+=(
    "spack/spack_repo/vellastron/repo.yaml"
    "spack/spack_repo/vellastron/packages/vellastron/package.py"
    "easybuild/Vellastron-$label-gompi-2023b.eb"
  )
fi
if $snapshot; then kind=snapshot; else kind=release; fi
echo "release: the $kind $label of $ref ($commit)"
if $dry_run; then
  printf '  %s\n' "${expected[@]}" SHA256SUMS ${key:+SHA256SUMS.asc}
  exit 0
fi

work=$checkout/build/release
tree=$work/tree
made=$work/made
staging=$work/dist
rm -rf "$work"
mkdir -p "$tree" "$made" "$staging"
# With the modes of a checkout (git archive would otherwise let the group write).
git_checkout -c tar.umask=0022 archive "$commit" | tar -x -C "$tree"
if $snapshot; then
  echo "$label" >"$tree/SNAPSHOT"
fi
echo "release: $ref in $tree"
# The packages' tools that record times take the commit's (the tree has no
# history to read it from).
SOURCE_DATE_EPOCH=$(git_checkout log -1 --format=%ct "$commit")
export SOURCE_DATE_EPOCH

# From here on, the tree's own set-up: project_root is the tree.
# shellcheck source=scripts/setup.sh
source "$tree/scripts/setup.sh"

# windows_artifacts FOLDER : the Windows .zip and .msi into FOLDER: the
# windows stage builds the release without any MS-MPI SDK
# (windows_release_build, in build/windows-release) and tests that very .exe
# and those packages under Wine.
windows_artifacts() {
  "$project_root/scripts/test.sh" windows
  mkdir -p "$1"
  cp "$project_root"/build/windows-release/packages/vellastron-*-win64.zip \
    "$project_root"/build/windows-release/packages/vellastron-*-win64.msi "$1"/
}

addresses=()
[ -z "$url" ] || addresses+=(-DVELLASTRON_RELEASE_URL="$url")
[ -z "$homepage" ] || addresses+=(-DVELLASTRON_HOMEPAGE="$homepage")
ensure_packages "${run_packages[@]}" "${test_packages[@]}" python3-pytest "${packaging_packages[@]}"
build_benchmark openmpi "${test_build_options[@]}" "${addresses[@]}"
build=$tree/build/openmpi
built_version=$(sed -n 's/^VELLASTRON_VERSION:INTERNAL=//p' "$build/CMakeCache.txt")
[ "$built_version" = "$label" ] || { echo "release: the tree builds $built_version" >&2; exit 1; }
(cd "$build" && cpack --config CPackSourceConfig.cmake -G TGZ -B "$made/source" >/dev/null)

unpack_environment_modules
(
  cd "$build"
  # Every check must run: one that cannot fails instead of being skipped.
  # The tests of this script itself need a checkout, which the tree is not.
  export VELLASTRON_RELEASE_BUILD=$made VELLASTRON_MULTIHOST_REQUIRED=1
  ctest --output-on-failure --no-tests=error -R '^install\.' -E '^install\.release$' </dev/null
) | tee "$work/checks.log"
if grep -q '\*\*\*Skipped' "$work/checks.log"; then
  echo "release: a check of the packages was skipped (see $work/checks.log)" >&2
  exit 1
fi

windows_artifacts "$made/windows"

cp "$made/source/vellastron-$label.tar.gz" "$made"/deb/*.deb "$made"/rpmbuild/SRPMS/*.rpm \
  "$made"/windows/*.zip "$made"/windows/*.msi "$staging"/
cp "$build/packaging/rpm/vellastron.spec" "$staging"/
if ! $snapshot; then
  cp -r "$made/recipes/spack" "$made/recipes/easybuild" "$staging"/
fi

found=$(cd "$staging" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
if [ "$found" != "$wanted" ]; then
  echo "release: the artifacts are not the expected ones:" >&2
  diff <(echo "$wanted") <(echo "$found") | sed -n 's/^</  missing: /p; s/^>/  unexpected: /p' >&2
  exit 1
fi
# No recipe of a release names an address of the documentation domain.
if ! $snapshot && grep -rlE 'https?://([^/]*\.)?example\.(org|com|net)' \
  "$staging/vellastron.spec" "$staging/spack" "$staging/easybuild"; then
  echo "release: the files above name the documentation domain" >&2
  exit 1
fi
"$checkout/scripts/checksums.sh" "$staging" ${key:+"$key"}

rm -rf "$checkout/dist"
mv "$staging" "$checkout/dist"
echo "release: the $kind $label of $ref in $checkout/dist:"
(cd "$checkout/dist" && cat SHA256SUMS)
