#!/usr/bin/env bash
# Usage: scripts/release.sh [REF]
# Makes the release of REF (a tag or a commit; HEAD when none is given) from
# a clean tree of it, checks it, and puts it into dist/ with SHA256SUMS:
#   vellastron-VERSION.tar.gz                  the source archive
#   vellastron_VERSION_amd64.deb               the Debian package (Open MPI)
#   vellastron-VERSION-1.src.rpm               the source RPM, and the RPMs
#   vellastron-{common,openmpi,mpich}-VERSION-1.{noarch,x86_64}.rpm
#   spack/                                     a Spack repository
#   easybuild/Vellastron-VERSION-gompi-2023b.eb
#   vellastron-VERSION-win64.zip, vellastron-VERSION-win64.msi
# The tree holds REF's tracked files only (git archive), in
# build/release/tree, and is built with its own scripts. The suite's tests
# of the packages (tests/install: the source archive, rpmlint, the .deb and
# the RPMs installed and run, their modulefiles, the recipes) make the
# packages they check from the release's source archive and keep them for
# it (VELLASTRON_RELEASE_BUILD); the windows stage builds and checks the
# Windows files. A check that fails or is skipped, or an artifact that is
# missing, fails the release and leaves dist/ as it was. Run it as root on
# Debian 12, as CI runs the suite: the packages' tests install them.
set -euo pipefail

if [ $# -gt 1 ]; then
  echo "usage: $0 [REF]" >&2
  exit 2
fi
checkout=$(cd "$(dirname "$0")/.." && pwd)
ref=${1:-HEAD}
if ! commit=$(git -C "$checkout" rev-parse --verify --quiet "$ref^{commit}"); then
  echo "release: no commit $ref" >&2
  exit 2
fi

work=$checkout/build/release
tree=$work/tree
made=$work/made
staging=$work/dist
rm -rf "$work"
mkdir -p "$tree" "$made" "$staging"
# With the modes of a checkout (git archive would otherwise let the group write).
git -C "$checkout" -c tar.umask=0022 archive "$commit" | tar -x -C "$tree"
echo "release: $ref ($commit) in $tree"
# The packages' tools that record times take the commit's (the tree has no
# history to read it from).
SOURCE_DATE_EPOCH=$(git -C "$checkout" log -1 --format=%ct "$commit")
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

version=$(sed -n 's/^project(Vellastron VERSION \([0-9][0-9.]*\) .*/\1/p' "$tree/CMakeLists.txt")
[ -n "$version" ] || { echo "release: no version in $tree/CMakeLists.txt" >&2; exit 1; }

ensure_packages "${run_packages[@]}" "${test_packages[@]}" python3-pytest "${packaging_packages[@]}"
build_benchmark openmpi "${test_build_options[@]}"
build=$tree/build/openmpi
(cd "$build" && cpack --config CPackSourceConfig.cmake -G TGZ -B "$made/source" >/dev/null)

unpack_environment_modules
(
  cd "$build"
  # Every check must run: one that cannot fails instead of being skipped.
  export VELLASTRON_RELEASE_BUILD=$made VELLASTRON_MULTIHOST_REQUIRED=1
  ctest --output-on-failure --no-tests=error -R '^install\.' </dev/null
) | tee "$work/checks.log"
if grep -q '\*\*\*Skipped' "$work/checks.log"; then
  echo "release: a check of the packages was skipped (see $work/checks.log)" >&2
  exit 1
fi

windows_artifacts "$made/windows"

cp "$made/source/vellastron-$version.tar.gz" "$made"/deb/*.deb "$made"/rpmbuild/SRPMS/*.rpm \
  "$made"/rpmbuild/RPMS/*/*.rpm "$made"/windows/*.zip "$made"/windows/*.msi "$staging"/
cp -r "$made/recipes/spack" "$made/recipes/easybuild" "$staging"/

expected=(
  "vellastron-$version.tar.gz"
  "vellastron_${version}_amd64.deb"
  "vellastron-$version-1.src.rpm"
  "vellastron-common-$version-1.noarch.rpm"
  "vellastron-mpich-$version-1.x86_64.rpm"
  "vellastron-openmpi-$version-1.x86_64.rpm"
  "spack/repo.yaml"
  "spack/packages/vellastron/package.py"
  "easybuild/Vellastron-$version-gompi-2023b.eb"
  "vellastron-$version-win64.zip"
  "vellastron-$version-win64.msi"
)
found=$(cd "$staging" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
wanted=$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)
if [ "$found" != "$wanted" ]; then
  echo "release: the artifacts are not the expected ones:" >&2
  diff <(echo "$wanted") <(echo "$found") | sed -n 's/^</  missing: /p; s/^>/  unexpected: /p' >&2
  exit 1
fi
(cd "$staging" && echo "$found" | xargs -d '\n' sha256sum >SHA256SUMS)

rm -rf "$checkout/dist"
mv "$staging" "$checkout/dist"
echo "release: $version of $ref in $checkout/dist:"
(cd "$checkout/dist" && cat SHA256SUMS)
