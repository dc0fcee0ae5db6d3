#!/usr/bin/env bash
# Usage: tools/report/docs/example_fleet.sh OUTPUT_DIR
#
# Makes the simulated fleet of the README's weekly check: 14 weekly checks of
# 60 hosts with 2 workers each, checked by two jobs a week (node-01 to
# node-30 on Tuesdays, node-31 to node-60 on Wednesdays), each job 3 runs in
# a row (REPEATS=N for another count), written by the benchmark under the
# test-only MPI profiling library (build/openmpi, built with
# -DVELLASTRON_BUILD_TESTS=ON), each day in OUTPUT_DIR/runs/DATE/, with the
# context record that scripts/context.py writes beside every results file.
#
# Two hardware classes: node-16 to node-20 and node-46 to node-60 are
# "AMD EPYC 7543" with 512 GiB, the others "AMD EPYC 7302" with 256 GiB.
# Most hosts vary by 3% from run to run, node-50 to node-59 by 10%, and one
# run in a hundred of a host is bad (60% of its rate). In the last two weeks
# a kernel update makes every host of the 7543 class 15% slower. node-42
# loses 15% in every phase in the last two weeks; in the last week node-17
# loses 30% in the low speed phase; node-25 loses 2.5% more each week from
# week 6 on; node-33 is gone for the last two weeks. Each job takes a second
# or two.
set -euo pipefail

output=${1:?usage: $0 OUTPUT_DIR}
root=$(cd "$(dirname "$0")/../../.." && pwd)
binary=${VELLASTRON_BINARY:-$root/build/openmpi/vellastron-memory}
shim=${VELLASTRON_SHIM:-$root/build/openmpi/tests/libmpi_test_shim.so}
context=$root/scripts/context.py
hosts=60
weeks=14
repeats=${REPEATS:-3}
launcher=(mpirun.openmpi -np 1)
[ "$(id -u)" -eq 0 ] && launcher+=(--allow-run-as-root)

in_7543() { { [ "$1" -ge 16 ] && [ "$1" -le 20 ]; } || [ "$1" -ge 46 ]; }

for ((week = 0; week < weeks; week++)); do
  late=$((week >= weeks - 2))
  for job in 1 2; do
    # Tuesdays from 2024-11-05, 09:00 UTC; job 2 a day later.
    day=$((1730797200 + week * 604800 + (job - 1) * 86400))
    dir=$output/runs/$(TZ=UTC date -d "@$day" +%Y-%m-%d)
    rm -rf "$dir"
    mkdir -p "$dir/facts"
    first=$(((job - 1) * hosts / 2 + 1))
    last_host=$((job * hosts / 2))
    # Each host's facts, as the batch scripts collect them on every node.
    for ((host = first; host <= last_host; host++)); do
      name=$(printf "node-%02d" "$host")
      if in_7543 "$host"; then
        model="AMD EPYC 7543 32-Core Processor" memory=549755813888
        kernel=$([ "$late" -eq 1 ] && echo 6.1.0-31-amd64 || echo 6.1.0-28-amd64)
      else
        model="AMD EPYC 7302 16-Core Processor" memory=274877906944 kernel=6.1.0-28-amd64
      fi
      printf '{"host": "%s", "cpu_model": "%s", "memory_bytes": %d, "kernel_release": "%s"}\n' \
        "$name" "$model" "$memory" "$kernel" >"$dir/facts/$name.json"
    done
    for ((run = 0; run < repeats; run++)); do
      # The repeats 10 minutes apart.
      epoch=$((day + run * 600))
      settings=(-x "LD_PRELOAD=$shim" -x TZ=UTC -x "VELLASTRON_TEST_EPOCH=$epoch")
      rank=0
      for ((host = first; host <= last_host; host++)); do
        if [ "$late" -eq 1 ] && [ "$host" -eq 33 ]; then continue; fi
        class=0
        in_7543 "$host" && class=1
        for _ in 1 2; do
          rank=$((rank + 1))
          # The host's noise in this run, the same for both of its workers.
          seconds=$(awk -v h="$host" -v w="$week" -v r="$run" -v late="$late" \
            -v last="$((week == weeks - 1))" -v class="$class" 'BEGIN {
            srand(h * 1000 + w * 10 + r); n = (h >= 50 && h < 60) ? 0.10 : 0.03
            f = 1 + (rand() + rand() + rand() - 1.5) * 2 * n
            if (rand() < 0.01) f = f / 0.6
            if (late && class) f = f / 0.85
            if (h == 25 && w >= 6) f = f / (1 - 0.025 * (w - 5))
            a = 0.5 * f; b = 1.0 * f; c = 2.0 * f
            if (last && h == 17) b = b / 0.7
            if (late && h == 42) { a = a / 0.85; b = b / 0.85; c = c / 0.85 }
            printf "%.5f,%.5f,%.5f", a, b, c }')
          settings+=(-x "VELLASTRON_TEST_SIMULATED_HOST_$rank=$(printf "node-%02d" "$host")"
            -x "VELLASTRON_TEST_SIMULATED_SECONDS_$rank=$seconds")
        done
      done
      # The root's own baseline, scripted as well: its host is compared too.
      baseline=$(awk -v w="$week" -v r="$run" -v j="$job" 'BEGIN { srand(w * 10 + r + j * 7)
        f = 1 + (rand() + rand() + rand() - 1.5) * 0.06
        printf "0,%.5f,0,%.5f,0,%.5f", 0.5 * f, 1.0 * f, 2.0 * f }')
      settings+=(-x "VELLASTRON_TEST_SIMULATED_SIZE=$((rank + 1))"
        -x "VELLASTRON_TEST_NAME_0=head-$job" -x "VELLASTRON_TEST_WTIME_0=$baseline")
      (cd "$dir" && timeout 300 "${launcher[@]}" "${settings[@]}" "$binary" </dev/null \
        >console.log)
      python3 "$context" record --console-log "$dir/console.log" --facts-dir "$dir/facts" \
        -- "${launcher[@]}" >/dev/null
    done
    rm -rf "$dir/facts" "$dir/console.log"
  done
done
echo "$output/runs"
