#!/usr/bin/env bash
# Installs what the tests need, builds everything once per MPI implementation
# (build/openmpi, build/mpich) and runs the whole suite with each; then the
# Windows build under Wine (build/windows).
#   scripts/test.sh [openmpi] [mpich] [windows]    all stages when none is named
set -euo pipefail
# shellcheck source=scripts/setup.sh
source "$(dirname "$0")/setup.sh"
# shellcheck source=scripts/windows_stage.sh
source "$(dirname "$0")/windows_stage.sh"

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(openmpi mpich windows)
for stage in "${stages[@]}"; do
  case "$stage" in
    openmpi | mpich | windows) ;;
    *) echo "Unknown stage: $stage (stages: openmpi mpich windows)" >&2; exit 2 ;;
  esac
done
wants() { [[ " ${stages[*]} " == *" $1 "* ]]; }

if wants openmpi || wants mpich; then
  ensure_packages "${run_packages[@]}" mpich libmpich-dev googletest libgtest-dev \
    iproute2 util-linux procps python3 python3-pytest python3-matplotlib \
    slurmctld slurmd slurm-client munge
fi

# On CI the multi-host and Slurm tests must run, never be skipped.
if [ "${CI:-}" = true ]; then export VELLASTRON_MULTIHOST_REQUIRED=1; fi

failed=()
for implementation in openmpi mpich; do
  wants "$implementation" || continue
  echo "=== $implementation ==="
  mkdir -p "$project_root/build"
  if ! build_benchmark "$implementation" -DVELLASTRON_BUILD_TESTS=ON; then
    failed+=("$implementation (build)")
    continue
  fi
  if ! (cd "$project_root/build/$implementation" && ctest --output-on-failure </dev/null); then
    failed+=("$implementation")
  fi
done

if wants windows; then
  echo "=== windows ==="
  windows_stage || failed+=(windows)
fi

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
echo "All test suites passed."
