# The Windows stage of the test script: cross-builds the benchmark for 64-bit
# Windows with mingw-w64's GCC and with clang and lld, and runs its tests
# under Wine for each build. Sourced by test.sh; not meant to be run on its own.
# shellcheck shell=bash
# shellcheck source=scripts/setup.sh
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh"

# wixl and msitools make and read the .msi; clang and lld are the second compiler.
windows_packages=(g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine wine64
  cmake make googletest python3 wixl msitools clang lld)

# windows_stage : builds the tests' own MPI as an SDK (build/windows-msmpi/sdk),
# the benchmark and its tests against it with GCC (build/windows) and with
# clang (build/windows-clang), and runs ctest in each build's own Wine prefix,
# which is shut down afterwards whatever happened.
windows_stage() {
  ensure_packages "${windows_packages[@]}"
  local sdk_build="$project_root/build/windows-msmpi"
  local sdk="$sdk_build/sdk"
  local build toolchain status=0

  configure_and_build "$project_root/tests/windows/msmpi" "$sdk_build" \
    -DCMAKE_TOOLCHAIN_FILE="$project_root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$sdk" || return 1
  cmake --install "$sdk_build" >/dev/null || return 1

  for build in windows:mingw-w64 windows-clang:mingw-w64-clang; do
    toolchain="$project_root/cmake/${build#*:}.cmake"
    echo "--- build/${build%%:*} ---"
    MSMPI_INC="$sdk/Include" MSMPI_LIB64="$sdk/Lib/x64" \
      configure_and_build "$project_root" "$project_root/build/${build%%:*}" \
      -DCMAKE_TOOLCHAIN_FILE="$toolchain" "${test_build_options[@]}" || return 1
    wine_tests "$project_root/build/${build%%:*}" || status=1
  done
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
