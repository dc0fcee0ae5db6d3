#!/usr/bin/env bash
# Usage: tools/report/docs/example_fleet.sh OUTPUT_DIR
#
# Makes the simulated fleet of the README's weekly check: 8 weekly runs of
# 60 hosts with 2 workers each, written by the benchmark under the test-only
# MPI profiling library (build/openmpi, built with -DVELLASTRON_BUILD_TESTS=ON),
# each in OUTPUT_DIR/runs/DATE/. The rates vary by a few percent from week to
# week; in the last week node-17 loses 30% in the low speed phase, node-42
# 15% in every phase, and node-33 is gone. The eight jobs take a few
# seconds each.
set -euo pipefail

output=${1:?usage: $0 OUTPUT_DIR}
root=$(cd "$(dirname "$0")/../../.." && pwd)
binary=${VELLASTRON_BINARY:-$root/build/openmpi/vellastron-memory}
shim=${VELLASTRON_SHIM:-$root/build/openmpi/tests/libmpi_test_shim.so}
hosts=60
weeks=8
launcher=(mpirun.openmpi -np 1)
[ "$(id -u)" -eq 0 ] && launcher+=(--allow-run-as-root)

for ((week = 0; week < weeks; week++)); do
  epoch=$((1730797200 + week * 604800)) # Tuesdays from 2024-11-05, 09:00 UTC
  settings=(-x "LD_PRELOAD=$shim" -x TZ=UTC -x "VELLASTRON_TEST_EPOCH=$epoch")
  rank=0
  for ((host = 1; host <= hosts; host++)); do
    last=$((week == weeks - 1))
    if [ "$last" -eq 1 ] && [ "$host" -eq 33 ]; then continue; fi
    for worker in 1 2; do
      rank=$((rank + 1))
      # A few percent of noise, the same for a given host, week and worker.
      seconds=$(awk -v h="$host" -v w="$week" -v k="$worker" -v last="$last" 'BEGIN {
        srand(h * 1000 + w * 10 + k); f = 1 + (rand() - 0.5) * 0.06
        a = 0.5 * f; b = 1.0 * f; c = 2.0 * f
        if (last && h == 17) b = b / 0.7
        if (last && h == 42) { a = a / 0.85; b = b / 0.85; c = c / 0.85 }
        printf "%.5f,%.5f,%.5f", a, b, c }')
      settings+=(-x "VELLASTRON_TEST_SIMULATED_HOST_$rank=$(printf "node-%02d" "$host")"
        -x "VELLASTRON_TEST_SIMULATED_SECONDS_$rank=$seconds")
    done
  done
  # The root's own baseline, scripted as well: its host is compared too.
  root=$(awk -v w="$week" 'BEGIN { srand(w); f = 1 + (rand() - 0.5) * 0.06
    printf "0,%.5f,0,%.5f,0,%.5f", 0.5 * f, 1.0 * f, 2.0 * f }')
  settings+=(-x "VELLASTRON_TEST_SIMULATED_SIZE=$((rank + 1))" -x VELLASTRON_TEST_NAME_0=head
    -x "VELLASTRON_TEST_WTIME_0=$root")
  dir=$output/runs/$(TZ=UTC date -d "@$epoch" +%Y-%m-%d)
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && timeout 300 "${launcher[@]}" "${settings[@]}" "$binary" </dev/null >/dev/null)
done
echo "$output/runs"
