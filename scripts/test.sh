#!/usr/bin/env bash
# Usage: scripts/test.sh [STAGE...]
# Runs the project's checks in stages, each installing what it needs first:
#   lint      clang-format, shellcheck and flake8 over the sources, mypy over
#             the report tool's package
#   openmpi   the whole suite built and run with Open MPI (build/openmpi)
#   mpich     the whole suite built and run with MPICH (build/mpich)
#   sanitize  AddressSanitizer and UBSan builds: the unit tests and one real
#             two-process job under each implementation
#   windows   the Windows build, cross-built with mingw-w64, and its tests
#             under Wine (build/windows)
# Without a STAGE it runs them all, in the order above: the cheap ones first.
# A failed stage does not stop the others; the summary names every failed one
# and the exit status is non-zero.
set -euo pipefail
# shellcheck source=scripts/setup.sh
source "$(dirname "$0")/setup.sh"
# shellcheck source=scripts/windows_stage.sh
source "$(dirname "$0")/windows_stage.sh"

# Every stage is a function NAME_stage. A new stage is one more name here and
# its function (defined below or in a sourced file of its own).
all_stages=(lint openmpi mpich sanitize windows)

# --- lint ---------------------------------------------------------------------
# project_files: the repository's files, tracked or new but not ignored, that
# exist in the working tree, one per line, relative to the project's root.
project_files() {
  local file
  git -C "$project_root" ls-files --cached --others --exclude-standard | sort -u |
    while IFS= read -r file; do
      if [ -f "$project_root/$file" ]; then printf '%s\n' "$file"; fi
    done
}

# first_line FILE: the file's first line (its #! line, if it has one).
first_line() {
  local line=""
  IFS= read -r line <"$project_root/$1" || true
  printf '%s\n' "$line"
}

shell_scripts() {
  local file
  project_files | while IFS= read -r file; do
    case ${file##*/} in
      *.sh | *.bash | *.sbatch) printf '%s\n' "$file" ;;
      *.*) ;;
      *) if [[ $(first_line "$file") =~ ^#!.*[/\ ](ba|da)?sh([[:space:]]|$) ]]; then
        printf '%s\n' "$file"
      fi ;;
    esac
  done
}

python_files() {
  local file
  project_files | while IFS= read -r file; do
    case ${file##*/} in
      *.py) printf '%s\n' "$file" ;;
      *.*) ;;
      *) if [[ $(first_line "$file") =~ ^#!.*python ]]; then printf '%s\n' "$file"; fi ;;
    esac
  done
}

lint_stage() {
  # numpy is there for mypy: the heat map's types come from its own.
  ensure_packages git clang-format shellcheck python3 flake8 python3-mypy python3-numpy
  cd "$project_root"
  local sources scripts python status=0
  mapfile -t sources < <(project_files | grep -E '^(src|tests)/.*\.(c|cc|cpp|h|hpp)$')
  mapfile -t scripts < <(shell_scripts)
  mapfile -t python < <(python_files)
  echo "clang-format: ${#sources[@]} files"
  clang-format --dry-run --Werror "${sources[@]}" || status=1
  # -x follows the sourced files named by "# shellcheck source=" lines, which
  # give their paths from the project's root.
  echo "shellcheck: ${#scripts[@]} files"
  shellcheck -x "${scripts[@]}" || status=1
  # Debian's interpreter, where flake8 and mypy are installed: the python3
  # first on PATH may be another installation without them. flake8 reads its
  # settings from .flake8, mypy from tools/report/pyproject.toml.
  echo "flake8: ${#python[@]} files"
  /usr/bin/python3 -m flake8 "${python[@]}" || status=1
  echo "mypy: tools/report/vellastron_report"
  (cd tools/report && /usr/bin/python3 -m mypy) || status=1
  return "$status"
}

# --- the whole suite under one implementation ----------------------------------
suite_stage() {
  local implementation=$1
  ensure_packages "${run_packages[@]}" "${test_packages[@]}" \
    iproute2 util-linux procps python3 python3-pytest python3-matplotlib python3-jsonschema \
    slurmctld slurmd slurm-client munge \
    "${packaging_packages[@]}" prometheus prometheus-node-exporter chromium nodejs
  # Debian's npm; a nodejs package of another origin brings its own.
  command -v npm >/dev/null 2>&1 || ensure_packages npm
  # The report's page is tested in the browser through puppeteer-core, at the
  # version of its package-lock.json; it never downloads a browser.
  PUPPETEER_SKIP_DOWNLOAD=1 npm ci --prefix "$project_root/tools/report/tests/browser" \
    --no-audit --no-fund </dev/null
  unpack_environment_modules
  # On CI the multi-host, Slurm and browser tests must run, never be skipped.
  if [ "${CI:-}" = true ]; then
    export VELLASTRON_MULTIHOST_REQUIRED=1 VELLASTRON_BROWSER_REQUIRED=1
  fi
  build_benchmark "$implementation" "${test_build_options[@]}"
  cd "$project_root/build/$implementation"
  ctest --output-on-failure </dev/null
}

openmpi_stage() { suite_stage openmpi; }
mpich_stage() { suite_stage mpich; }

# --- sanitizers -------------------------------------------------------------------
# The unit tests, and one two-process job whose whole report is compared to
# the letter, built with AddressSanitizer and UBSan under each implementation.
sanitize_stage() {
  ensure_packages "${run_packages[@]}" "${test_packages[@]}"
  # Debug (-O0): the sanitizers see the code as written, and GCC 12 warns
  # falsely inside <regex> at -O2 with them.
  export UBSAN_OPTIONS=print_stacktrace=1
  local implementation build_dir
  for implementation in openmpi mpich; do
    echo "--- $implementation ---"
    build_dir="$project_root/build/sanitize-$implementation"
    build_benchmark_in "$build_dir" "$implementation" \
      "${test_build_options[@]}" -DVELLASTRON_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
    (
      cd "$build_dir"
      ASAN_OPTIONS=detect_leaks=1 \
        ctest --output-on-failure --no-tests=error -R '^unit\.' </dev/null
      # In the job, leak detection is off: the kernels keep their memory to
      # the end by design, and both MPI libraries leave allocations behind at
      # exit. The job preloads the test-only profiling library, which then
      # comes before the sanitizer's runtime in the list of libraries; it
      # replaces no allocation function, so that order is harmless.
      ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0 \
        ctest --output-on-failure --no-tests=error \
        -R "^$implementation\\.Jobs/ClusterReport\\.IsExactOnBothChannels/two_processes\$" </dev/null
    )
  done
}

# --- running the stages -------------------------------------------------------------
usage() {
  echo "usage: $0 [STAGE...]   (stages: ${all_stages[*]}; all when none is given)" >&2
  exit 2
}

requested=("$@")
[ ${#requested[@]} -eq 0 ] && requested=("${all_stages[@]}")
for stage in "${requested[@]}"; do
  [[ " ${all_stages[*]} " == *" $stage "* ]] || usage
done

failed=()
summary=()
for stage in "${all_stages[@]}"; do
  [[ " ${requested[*]} " == *" $stage "* ]] || continue
  echo "=== $stage ==="
  started=$SECONDS
  # Each stage runs in a subshell of its own, under set -e, so a failing
  # command ends that stage alone. It must not be called in a condition:
  # there bash would ignore set -e inside the stage.
  set +e
  (
    set -e
    "${stage}_stage"
  )
  status=$?
  set -e
  if [ "$status" -eq 0 ]; then
    summary+=("$stage: passed ($((SECONDS - started)) s)")
  else
    summary+=("$stage: FAILED ($((SECONDS - started)) s)")
    failed+=("$stage")
  fi
done

echo "=== summary ==="
printf '%s\n' "${summary[@]}"
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED stages: ${failed[*]}" >&2
  exit 1
fi
echo "All stages passed."
