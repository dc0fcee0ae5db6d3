#!/usr/bin/env bash
# Usage: scripts/run.sh [--repeat R] [PROCESSES]
# Installs what is missing, builds the benchmark and runs it under Open MPI's
# mpirun in the current directory, where the results file is written, with
# RESULTS.context.json beside it: what the run ran on.
# --repeat R (or VELLASTRON_REPEATS=R): R runs in a row, each with its own
# results file and record; vellastron-report history takes the runs of one
# day as repeats of one check. Default 1. A failed run ends the series.
# VELLASTRON_FINISH_GRACE: seconds a job without a terminal may still run
# after its report has ended (see scripts/end-after-report.sh).
set -euo pipefail
# shellcheck source=scripts/setup.sh
source "$(dirname "$0")/setup.sh"

repeats=${VELLASTRON_REPEATS:-1}
if [ "${1:-}" = --repeat ] && [ $# -ge 2 ]; then
  repeats=$2
  shift 2
fi
if [ $# -gt 1 ] || { [ $# -eq 1 ] && ! [[ $1 =~ ^[1-9][0-9]*$ ]]; } \
    || ! [[ $repeats =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [--repeat R] [PROCESSES]" >&2
  exit 2
fi
if [ "$repeats" -gt 1 ]; then
  for (( run = 1; run <= repeats; run++ )); do
    echo "run $run of $repeats"
    VELLASTRON_REPEATS=1 "$0" "$@" || exit
  done
  exit 0
fi

ensure_packages "${run_packages[@]}"
build_benchmark openmpi >/dev/null

cores=$(nproc)
if [ $# -eq 1 ]; then
  processes=$1
else
  # One process per core, at least 2, and about 1 GiB of free memory for each.
  processes=$(( cores < 2 ? 2 : cores ))
  available_kib=$(awk '/^MemAvailable:/ {print $2}' /proc/meminfo)
  memory_limit=$(( available_kib / 1048576 ))
  [ "$memory_limit" -lt 1 ] && memory_limit=1
  [ "$processes" -gt "$memory_limit" ] && processes=$memory_limit
fi

command=(mpirun.openmpi)
[ "$(id -u)" -eq 0 ] && command+=(--allow-run-as-root)
[ "$processes" -gt "$cores" ] && command+=(--oversubscribe)
command+=(-np "$processes" "$project_root/build/openmpi/vellastron-memory")

echo "${command[*]}"
# The console is copied to a log, whose closing line names the results file;
# the run's context is recorded beside that file once the job has ended.
log=$(mktemp "${TMPDIR:-/tmp}/vellastron-console.XXXXXX")
trap 'rm -f "$log"' EXIT
set +e
if [ -t 0 ]; then
  "${command[@]}" | tee "$log"
else
  # mpirun forwards standard input to rank 0; a closed one would leave the
  # final prompt waiting forever, an empty one ends it at once. A job still
  # running VELLASTRON_FINISH_GRACE seconds (default 60) after that prompt is
  # stopped, with status 124 and the reason on standard error.
  "$project_root/scripts/end-after-report.sh" "${VELLASTRON_FINISH_GRACE:-60}" \
    "${command[@]}" </dev/null | tee "$log"
fi
status=${PIPESTATUS[0]}
set -e
python3 "$project_root/scripts/context.py" record --console-log "$log" -- "${command[@]}" || true
exit "$status"
