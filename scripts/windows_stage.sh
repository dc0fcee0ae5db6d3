# The Windows stage of the test script: cross-builds the benchmark for 64-bit
# Windows with mingw-w64 and runs its tests under Wine. Sourced by test.sh;
# not meant to be run on its own.
# shellcheck shell=bash
# shellcheck source=scripts/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

windows_packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  cmake make googletest python3)

# windows_stage : builds the tests' own MPI as an SDK (build/windows-msmpi/sdk),
# the benchmark and its tests against it (build/windows), and runs ctest there
# in the build's own Wine prefix, which is shut down afterwards whatever happened.
windows_stage() {
  ensure_packages "${windows_packages[@]}"
  local toolchain="$project_root/cmake/mingw-w64.cmake"
  local sdk_build="$project_root/build/windows-msmpi"
  local sdk="$sdk_build/sdk"
  local build_dir="$project_root/build/windows"

  configure_and_build "$project_root/tests/windows/msmpi" "$sdk_build" \
    -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$sdk" || return 1
  cmake --install "$sdk_build" >/dev/null || return 1

  MSMPI_INC="$sdk/Include" MSMPI_LIB64="$sdk/Lib/x64" \
    configure_and_build "$project_root" "$build_dir" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DVELLASTRON_BUILD_TESTS=ON || return 1

  (
    export WINEPREFIX="$build_dir/wine prefix" WINEDEBUG=-all
    unset DISPLAY WAYLAND_DISPLAY
    # ctest's own fixture stops the prefix; this also covers an interrupted run.
    trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
    cd "$build_dir" && ctest --output-on-failure </dev/null
  )
}
