#!/usr/bin/env bash
# Usage: tools/report/docs/example_fleet.sh OUTPUT_DIR
#
# Makes the simulated fleet of the README's weekly check: 8 weekly checks of
# 60 hosts with 2 workers each, each check 3 runs in a row (REPEATS=N for
# another count), written by the benchmark under the test-only MPI profiling
# library (build/openmpi, built with -DVELLASTRON_BUILD_TESTS=ON), each week
# in OUTPUT_DIR/runs/DATE/. Most hosts vary by 3% from run to run, node-50 to
# node-59 by 10%, and one run in a hundred of a host is bad (60% of its
# rate). node-42 loses 15% in every phase from week 7 on; in the last week
# node-17 loses 30% in the low speed phase, and node-33 is gone. Each job
# takes a second or two.
set -euo pipefail

output=${1:?usage: $0 OUTPUT_DIR}
root=$(cd "$(dirname "$0")/../../.." && pwd)
binary=${VELLASTRON_BINARY:-$root/build/openmpi/vellastron-memory}
shim=${VELLASTRON_SHIM:-$root/build/openmpi/tests/libmpi_test_shim.so}
hosts=60
weeks=8
repeats=${REPEATS:-3}
launcher=(mpirun.openmpi -np 1)
[ "$(id -u)" -eq 0 ] && launcher+=(--allow-run-as-root)

for ((week = 0; week < weeks; week++)); do
  dir=$output/runs/$(TZ=UTC date -d "@$((1730797200 + week * 604800))" +%Y-%m-%d)
  rm -rf "$dir"
  mkdir -p "$dir"
  for ((run = 0; run < repeats; run++)); do
    # Tuesdays from 2024-11-05, 09:00 UTC, the repeats 10 minutes apart.
    epoch=$((1730797200 + week * 604800 + run * 600))
    settings=(-x "LD_PRELOAD=$shim" -x TZ=UTC -x "VELLASTRON_TEST_EPOCH=$epoch")
    rank=0
    for ((host = 1; host <= hosts; host++)); do
      last=$((week == weeks - 1))
      if [ "$last" -eq 1 ] && [ "$host" -eq 33 ]; then continue; fi
      for _ in 1 2; do
        rank=$((rank + 1))
        # The host's noise in this run, the same for both of its workers.
        seconds=$(awk -v h="$host" -v w="$week" -v r="$run" -v last="$last" \
          -v late="$((week >= weeks - 2))" 'BEGIN {
          srand(h * 1000 + w * 10 + r); n = (h >= 50 && h < 60) ? 0.10 : 0.03
          f = 1 + (rand() + rand() + rand() - 1.5) * 2 * n
          if (rand() < 0.01) f = f / 0.6
          a = 0.5 * f; b = 1.0 * f; c = 2.0 * f
          if (last && h == 17) b = b / 0.7
          if (late && h == 42) { a = a / 0.85; b = b / 0.85; c = c / 0.85 }
          printf "%.5f,%.5f,%.5f", a, b, c }')
        settings+=(-x "VELLASTRON_TEST_SIMULATED_HOST_$rank=$(printf "node-%02d" "$host")"
          -x "VELLASTRON_TEST_SIMULATED_SECONDS_$rank=$seconds")
      done
    done
    # The root's own baseline, scripted as well: its host is compared too.
    root=$(awk -v w="$week" -v r="$run" 'BEGIN { srand(w * 10 + r)
      f = 1 + (rand() + rand() + rand() - 1.5) * 0.06
      printf "0,%.5f,0,%.5f,0,%.5f", 0.5 * f, 1.0 * f, 2.0 * f }')
    settings+=(-x "VELLASTRON_TEST_SIMULATED_SIZE=$((rank + 1))" -x VELLASTRON_TEST_NAME_0=head
      -x "VELLASTRON_TEST_WTIME_0=$root")
    (cd "$dir" && timeout 300 "${launcher[@]}" "${settings[@]}" "$binary" </dev/null >/dev/null)
  done
done
echo "$output/runs"
