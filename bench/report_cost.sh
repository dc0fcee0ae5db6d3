#!/usr/bin/env bash
# Usage: bench/report_cost.sh [REPEATS] [OUTPUT_DIR]
#
# What vellastron-report costs as its input grows. Makes results files with
# the product under the test-only MPI profiling library (one real root and
# simulated workers, a host per worker: the case in which grouping by host
# costs most), then times each command REPEATS times (default 5):
#   1. every command on one file of 250 to 4095 workers: each must grow
#      linearly with the number of workers;
#   2. history over 52 weekly files of 1000 workers each against show --csv
#      on the same files: history must take at most twice as long;
#   3. html over those files against history: at most 3 times as long, a
#      page of at most 10 MB, shown by headless Chromium in under 5 s.
# Prints the Markdown tables of RESULTS.md (also saved as summary.md).
set -euo pipefail
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

repeats=${1:-5}
output=${2:-$(mktemp -d /tmp/vellastron-report-cost.XXXXXX)}
[[ $repeats =~ ^[1-9][0-9]*$ ]] || die "usage: $0 [REPEATS] [OUTPUT_DIR]"
sizes=${VELLASTRON_BENCH_REPORT_SIZES:-250 500 1000 2000 4095}
weeks=${VELLASTRON_BENCH_WEEKS:-52}
distinct=${VELLASTRON_BENCH_DISTINCT_RUNS:-4}
mkdir -p "$output"
build_bench_binaries

# make_run DIR WORKERS EPOCH SECONDS : one job, its results file in DIR.
make_run() {
  local dir=$1 workers=$2 epoch=$3 seconds=$4
  local launcher=(mpirun.openmpi -np 1)
  [ "$(id -u)" -eq 0 ] && launcher+=(--allow-run-as-root)
  ls "$dir"/results_*.txt >/dev/null 2>&1 && return 0
  mkdir -p "$dir"
  (cd "$dir" && timeout "$job_timeout" "${launcher[@]}" \
    -x "LD_PRELOAD=$shim_library" -x TZ=UTC -x "VELLASTRON_TEST_EPOCH=$epoch" \
    -x "VELLASTRON_TEST_SIMULATED_SIZE=$((workers + 1))" \
    -x "VELLASTRON_TEST_SIMULATED_SECONDS=$seconds" \
    "$product_binary" </dev/null >"$dir/console.txt" 2>"$dir/stderr.txt") ||
    die "job in $dir failed: $(cat "$dir/stderr.txt")"
}

# 2024-01-01 00:00:00 UTC, then one run a week.
epoch=1704067200
for workers in $sizes; do
  make_run "$output/sizes/$workers" "$workers" "$epoch" 0.5,1,2
done
# A few real runs of 1000 workers whose rates drift from one to the next;
# the weekly files are copies of them under each week's name (the start
# time is in the name only). What is timed, reading and grouping, does not
# depend on the figures.
for ((run = 0; run < distinct; run++)); do
  seconds=$(awk -v r="$run" 'BEGIN { s = 1 + 0.03 * r; printf "%g,%g,%g", 0.5 * s, s, 2 * s }')
  make_run "$output/distinct/$run" 1000 "$epoch" "$seconds"
done
for ((week = 0; week < weeks; week++)); do
  dir=$output/weeks/$(printf "%02d" "$week")
  mkdir -p "$dir"
  source_file=$(ls "$output/distinct/$((week % distinct))"/results_*.txt)
  date=$(TZ=UTC date -d "@$((epoch + week * 604800))" "+local date %Y.%m.%d time %H.%M.%S")
  cp "$source_file" "$dir/$(basename "$source_file" | sed "s/local date .*\.txt$/$date.txt/")"
done

describe_machine | tee "$output/machine.txt"
python3 "$bench_dir/report_cost.py" "$output" "$repeats" | tee "$output/summary.md"
