# shellcheck shell=bash
# Shared set-up of the project's scripts: installs what is missing from
# Debian's or Ubuntu's packages, and builds the benchmark.
# Sourced by run.sh and test.sh; not meant to be run on its own.

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# ensure_packages PACKAGE... : installs the packages that are not installed yet.
# As root it uses apt-get; otherwise it prints the command to run and stops.
ensure_packages() {
  local missing=() package
  for package in "$@"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
      missing+=("$package")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if ! command -v apt-get >/dev/null 2>&1; then
    echo "Missing packages: ${missing[*]} (this script knows only apt-get; install them by hand)." >&2
    exit 1
  fi
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages. Install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
}

# shellcheck disable=SC2034  # used by the scripts that source this file
run_packages=(g++ make cmake openmpi-bin libopenmpi-dev python3)

# A test build's: the second MPI implementation and GoogleTest.
# shellcheck disable=SC2034  # used by the scripts that source this file
test_packages=(mpich libmpich-dev googletest libgtest-dev)

# What the tests of the packages use beside a test build: the module
# systems, man, the Debian and the RPM tools with their linters, and gpg,
# which signs a release's checksums.
# shellcheck disable=SC2034  # used by the scripts that source this file
packaging_packages=(lmod tcl man-db groff dpkg-dev file binutils lintian rpm rpmlint gnupg)

# The test stages' builds: the tests, and every compiler warning an error.
# shellcheck disable=SC2034  # used by the scripts that source this file
test_build_options=(-DVELLASTRON_BUILD_TESTS=ON -DVELLASTRON_WERROR=ON)

# build_benchmark IMPLEMENTATION [CMAKE ARGS...] : configures and builds
# build/IMPLEMENTATION with that MPI implementation's compiler wrappers and launcher.
build_benchmark() {
  build_benchmark_in "$project_root/build/$1" "$@"
}

# build_benchmark_in DIRECTORY IMPLEMENTATION [CMAKE ARGS...] : the same in a
# build tree of the caller's choice.
build_benchmark_in() {
  local build_dir=$1 implementation=$2
  shift 2
  configure_and_build "$project_root" "$build_dir" \
    -DMPI_C_COMPILER="mpicc.$implementation" \
    -DMPI_CXX_COMPILER="mpicxx.$implementation" \
    -DMPIEXEC_EXECUTABLE="$(command -v "mpirun.$implementation")" \
    "$@"
}

# configure_and_build SOURCE DIRECTORY [CMAKE ARGS...] : configures the CMake
# project SOURCE in DIRECTORY and builds it. The configure log goes beside the
# tree (DIRECTORY.configure.log) and is shown when configuring fails.
configure_and_build() {
  local source_dir=$1 build_dir=$2
  shift 2
  mkdir -p "$(dirname "$build_dir")"
  cmake -S "$source_dir" -B "$build_dir" "$@" >"$build_dir.configure.log" 2>&1 ||
    { cat "$build_dir.configure.log" >&2; return 1; }
  cmake --build "$build_dir" -j "$(nproc)"
}

# unpack_environment_modules : Environment Modules, for the tests of the
# packages' modulefiles, from its Debian package unpacked into
# build/environment-modules (VELLASTRON_ENVIRONMENT_MODULES): the package
# conflicts with Lmod's, which the other tests need installed.
unpack_environment_modules() {
  local folder=$project_root/build/environment-modules download
  if ! compgen -G "$folder/usr/lib/*/modulecmd.tcl" >/dev/null; then
    download=$(mktemp -d)
    # Fetched as root, into a folder that only root may write; on a machine
    # whose package lists were never read, after reading them.
    (cd "$download" && { apt-get download -qq -o APT::Sandbox::User=root environment-modules \
      </dev/null || { apt-get update -qq </dev/null &&
      apt-get download -qq -o APT::Sandbox::User=root environment-modules </dev/null; }; })
    rm -rf "$folder"
    mkdir -p "$folder"
    dpkg-deb -x "$download"/environment-modules_*.deb "$folder"
    rm -rf "$download"
  fi
  export VELLASTRON_ENVIRONMENT_MODULES=$folder
}
