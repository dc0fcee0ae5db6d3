# The Windows stage of the test script, and the Windows release: cross-builds
# the benchmark for 64-bit Windows with mingw-w64's GCC and with clang and
# lld, and runs its tests under Wine for each build. Sourced by test.sh; not
# meant to be run on its own.
# shellcheck shell=bash
# shellcheck source=scripts/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# What the release needs: the compiler and dlltool of mingw-w64, wixl and
# msitools to make the .msi, faketime to date it.
windows_release_packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 cmake make git
  wixl msitools faketime)
# What the tests add: Wine, GoogleTest, Python, and clang and lld, the second compiler.
windows_packages=("${windows_release_packages[@]}" wine wine64 googletest python3 clang lld)

# windows_release_build BUILD_DIR : the Windows release, made without any
# MS-MPI SDK (MSMPI_INC and MSMPI_LIB64 are ignored): configures and builds
# BUILD_DIR with mingw-w64's GCC (Release, no tests) and makes the .zip and the
# .msi in BUILD_DIR/packages. The times the packages record are
# SOURCE_DATE_EPOCH's, by default the time of the checkout's commit, in UTC:
# the same commit gives the same bytes. Sets windows_release_files to the
# .exe, the .msi and the .zip, and prints their paths.
windows_release_build() {
  local build_dir=$1 version
  ensure_packages "${windows_release_packages[@]}"
  windows_release_dates || return 1
  (
    unset MSMPI_INC MSMPI_LIB64
    configure_and_build "$project_root" "$build_dir" -UMSMPI_INC -UMSMPI_LIB64 \
      -DCMAKE_TOOLCHAIN_FILE="$project_root/cmake/mingw-w64.cmake" \
      -DCMAKE_BUILD_TYPE=Release -DVELLASTRON_BUILD_TESTS=OFF || exit 1
    cd "$build_dir" || exit 1
    cpack -G "ZIP;External" -B "$build_dir/packages" >cpack.log 2>&1 || { cat cpack.log >&2; exit 1; }
  ) || return 1
  version=$(sed -n 's/^VELLASTRON_VERSION:INTERNAL=//p' "$build_dir/CMakeCache.txt")
  windows_release_files=("$build_dir/vellastron-memory.exe"
    "$build_dir/packages/vellastron-$version-win64.msi"
    "$build_dir/packages/vellastron-$version-win64.zip")
  local file
  for file in "${windows_release_files[@]}"; do
    [ -f "$file" ] || { echo "windows_release_build: $file was not made" >&2; return 1; }
    echo "$file"
  done
}

# windows_release_dates : exports SOURCE_DATE_EPOCH (unless set: the time of
# the checkout's commit) and TZ=UTC, for the release and the tests that
# rebuild it.
windows_release_dates() {
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$project_root" log -1 --format=%ct 2>/dev/null) ||
      { echo "windows_release_build: no commit to date the release: set SOURCE_DATE_EPOCH" >&2; return 1; }
  fi
  export SOURCE_DATE_EPOCH TZ=UTC
}

# windows_stage : builds the tests' own MPI (build/windows-msmpi, installed
# as an SDK in its sdk/ folder), the release with no SDK
# (build/windows-release), then the benchmark and its tests with GCC and no
# SDK (build/windows: its .exe must be the release's, byte for byte, and the
# release's packages are tested there) and with clang through the SDK's route
# (build/windows-clang), and runs ctest in each test build's own Wine prefix,
# which is shut down afterwards whatever happened.
windows_stage() {
  ensure_packages "${windows_packages[@]}"
  windows_release_dates || return 1
  local sdk_build="$project_root/build/windows-msmpi"
  local sdk="$sdk_build/sdk" release="$project_root/build/windows-release"
  local status=0

  configure_and_build "$project_root/tests/windows/msmpi" "$sdk_build" \
    -DCMAKE_TOOLCHAIN_FILE="$project_root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_COMPILE_WARNING_AS_ERROR=ON -DCMAKE_INSTALL_PREFIX="$sdk" || return 1
  cmake --install "$sdk_build" >/dev/null || return 1

  echo "--- build/windows-release ---"
  windows_release_build "$release" || return 1

  echo "--- build/windows ---"
  (
    unset MSMPI_INC MSMPI_LIB64
    configure_and_build "$project_root" "$project_root/build/windows" -UMSMPI_INC -UMSMPI_LIB64 \
      -DCMAKE_TOOLCHAIN_FILE="$project_root/cmake/mingw-w64.cmake" "${test_build_options[@]}" \
      -DVELLASTRON_TEST_MPI="$sdk" -DVELLASTRON_RELEASE_PACKAGES="$release/packages"
  ) || return 1
  wine_tests "$project_root/build/windows" || status=1

  # The release is GCC's: its packages are tested in build/windows only.
  echo "--- build/windows-clang ---"
  MSMPI_INC="$sdk/Include" MSMPI_LIB64="$sdk/Lib/x64" \
    configure_and_build "$project_root" "$project_root/build/windows-clang" \
    -DCMAKE_TOOLCHAIN_FILE="$project_root/cmake/mingw-w64-clang.cmake" "${test_build_options[@]}" \
    -DVELLASTRON_TEST_MPI="$sdk" -DVELLASTRON_PACKAGE_TESTS=OFF || return 1
  wine_tests "$project_root/build/windows-clang" || status=1
  return "$status"
}

# wine_tests BUILD_DIR : ctest in the build's own Wine prefix, headless.
wine_tests() (
  local build_dir=$1
  export WINEPREFIX="$build_dir/wine prefix" WINEDEBUG=-all
  unset DISPLAY WAYLAND_DISPLAY
  # ctest's own fixture stops the prefix; this also covers an interrupted run.
  trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
  cd "$build_dir" && ctest --output-on-failure </dev/null
)
