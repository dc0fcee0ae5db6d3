#!/usr/bin/env bash
# Counts the MPICH jobs that never end after their last line of output.
#
#   bench/finalize_hang/run.sh [OPTIONS] RUNS [NAME=VALUE ...]
#
# Runs RUNS two-process jobs under MPICH's launcher (mpirun.mpich), one at a
# time, each bounded by a timeout, with UCX_TLS=tcp,self so that the
# processes' messages go over TCP as between hosts on Ethernet. Each
# NAME=VALUE is handed to every process of every job (-genv NAME VALUE).
#
# By default the job is finalize_late.c (built here with mpicc.mpich): the
# workers send their messages and finalize at once, the root receives them
# later, reads one character and finalizes last.
#
# Options:
#   --benchmark PATH   run this benchmark binary (built for MPICH) instead
#   --barrier          finalize_late: an MPI_Barrier before MPI_Finalize
#   --delay MS         finalize_late: the root's delay before its receives
#   --processes N      processes per job (default 2)
#   --timeout S        seconds after which a job counts as hung (default 30)
#   --bound GRACE      run the launcher under scripts/end-after-report.sh,
#                      which stops a job GRACE seconds after its closing line
#   --out DIR          keep every run's output here (default: a new
#                      directory under /tmp)
#
# A run is "ok" (status 0), "hung after closing" (killed by the timeout
# after the root's closing line, "Press Enter to Exit."), "stopped by the
# bound" (status 124 from end-after-report.sh with its reason), "hung before
# closing" or "failed" (any other status). The last line is a Markdown table row:
#   | settings | runs | ok | hung after closing | stopped by the bound |
#   | hung before | failed |
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
benchmark=
barrier=0
delay=2000
processes=2
job_timeout=30
bound=
out=

usage() {
  sed -n '3,/^set -euo/p' "$0" | sed -e '$d' -e 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
  --benchmark) benchmark=$2; shift 2 ;;
  --barrier) barrier=1; shift ;;
  --delay) delay=$2; shift 2 ;;
  --processes) processes=$2; shift 2 ;;
  --timeout) job_timeout=$2; shift 2 ;;
  --bound) bound=$2; shift 2 ;;
  --out) out=$2; shift 2 ;;
  -h | --help) usage ;;
  --*) echo "unknown option $1" >&2; usage ;;
  *) break ;;
  esac
done
if [ $# -lt 1 ] || ! [[ $1 =~ ^[1-9][0-9]*$ ]]; then usage; fi
runs=$1
shift
settings=("UCX_TLS=tcp,self" "$@")
for setting in "${settings[@]}"; do
  [[ $setting == [A-Za-z_]*=* ]] || { echo "not NAME=VALUE: $setting" >&2; exit 2; }
done

for command in mpirun.mpich mpicc.mpich timeout; do
  command -v "$command" >/dev/null || { echo "needs $command (Debian: mpich)" >&2; exit 1; }
done

out=${out:-$(mktemp -d /tmp/finalize-hang.XXXXXX)}
mkdir -p "$out"
closing_line="Press Enter to Exit."
if [ -n "$benchmark" ]; then
  program=("$(realpath "$benchmark")")
else
  mpicc.mpich -O2 -o "$out/finalize_late" "$here/finalize_late.c"
  program=("$out/finalize_late" "$delay" "$barrier")
fi

launcher=()
[ -n "$bound" ] && launcher+=("$here/../../scripts/end-after-report.sh" "$bound")
launcher+=(mpirun.mpich -n "$processes")
for setting in "${settings[@]}"; do
  launcher+=(-genv "${setting%%=*}" "${setting#*=}")
done

echo "machine: $(hostname), $(nproc) cores, $(uname -r)," \
  "$(mpichversion 2>/dev/null | awk -F':[ \t]*' '/^MPICH Version/ {print "MPICH " $2}')," \
  "UCX $(ucx_info -v 2>/dev/null | awk '/^# Version/ {print $3}' || true)"
echo "job: ${launcher[*]} ${program[*]} </dev/null (timeout ${job_timeout}s)"

ok=0 hung_closing=0 stopped=0 hung_before=0 failed=0
for run in $(seq 1 "$runs"); do
  dir="$out/run-$run"
  mkdir -p "$dir"
  started=$(date +%s.%N)
  status=0
  (cd "$dir" && timeout --kill-after=5 "$job_timeout" "${launcher[@]}" "${program[@]}" \
    </dev/null >"$dir/console.txt" 2>"$dir/stderr.txt") || status=$?
  seconds=$(awk -v s="$started" -v e="$(date +%s.%N)" 'BEGIN { printf "%.1f", e - s }')
  if [ "$status" -eq 0 ]; then
    outcome=ok
    ok=$((ok + 1))
  elif [ -n "$bound" ] && [ "$status" -eq 124 ] && grep -q "still running" "$dir/stderr.txt" &&
    grep -qxF "$closing_line" "$dir/console.txt"; then
    outcome="stopped by the bound"
    stopped=$((stopped + 1))
  elif [ "$status" -eq 124 ] || [ "$status" -eq 137 ]; then
    if grep -qxF "$closing_line" "$dir/console.txt"; then
      outcome="hung after closing"
      hung_closing=$((hung_closing + 1))
    else
      outcome="hung before closing"
      hung_before=$((hung_before + 1))
    fi
  else
    outcome="failed (status $status)"
    failed=$((failed + 1))
  fi
  # Nothing of a killed job may be left to disturb the next one: its
  # processes are found by the program's path, given 5 s to go, and then
  # counted and ended by their ids.
  for _ in $(seq 1 10); do
    pgrep -f "^${program[0]}( |\$)" >/dev/null || break
    sleep 0.5
  done
  mapfile -t left < <(pgrep -f "^${program[0]}( |\$)" || true)
  if [ "${#left[@]}" -gt 0 ]; then
    outcome="$outcome; ${#left[@]} of its processes left behind, killed"
    kill -KILL "${left[@]}" 2>/dev/null || true
  fi
  echo "run $run: $outcome after ${seconds}s"
done

extra="$*"
echo "| ${extra:-(none)} | $runs | $ok | $hung_closing | $stopped | $hung_before | $failed |"
echo "runs kept in $out"
