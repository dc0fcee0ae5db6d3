#!/bin/sh
# One check of a Slurm cluster with the memory benchmark: a batch job on the
# nodes of each partition that can run a job now, never one that waits for
# a node that is drained, down, reserved or busy.
#
#   check.sh --output DIR [--partition P[,P...]] [--tasks-per-node N] [--repeat R]
#            [--minutes-per-run M] [--start-within MINUTES]
#            [--reservation NAME --nodes NODE[,NODE...]] BATCH-SCRIPT [BENCHMARK]
#
# BATCH-SCRIPT is openmpi.sbatch or mpich.sbatch (this folder's), given
# --repeat R and BENCHMARK; its results files and its vellastron-JOBID.out
# land in DIR. Options may come in any order, before or after the script.
#
# The nodes: for each partition (the ones given, else every partition that
# is up, in sinfo's order), the nodes sinfo shows idle ("idle", with no
# flag: responding, not drained, down, powered down, rebooting, reserved or
# planned for another job), each node once (in the first partition that
# has it). A node that runs someone's job is left out: the check measures
# memory, and has the nodes to itself (--exclusive). Each partition's nodes
# are one job of N tasks a node (default 2), or several where N times the
# nodes exceed 4096 processes, the most one run of the benchmark takes. The
# jobs run at the same time and are waited for.
#
# With --reservation and --nodes (recheck of vellastron-report): the nodes
# listed, whatever sinfo shows (the reservation holds them), in that
# reservation.
#
# Bounds, so that cron never waits for ever: a job's time limit is R times
# the minutes of one run (default: 5 plus N, the processes of a node share
# its memory bandwidth; --minutes-per-run sets them), and a job that has
# not started within --start-within minutes (default 60: its nodes taken
# by another job between sinfo's look and the job's, say) is removed by
# Slurm itself (sbatch --deadline, state DEADLINE) and said to be so. A
# partition with no idle node has no job at all. Each job is followed with
# scontrol every few seconds until it ends; one still there ten minutes
# after both bounds is cancelled.
#
# Exit status: 0 every job completed with exit code 0; 1 wrong usage; 2 a
# job did not start within the bound, failed, or was stopped at its time
# limit, sbatch or sinfo failed, or no node could run a job.
#
# Run as root (cron), the batch scripts give Open MPI the permission it asks
# for to run as root (see openmpi.sbatch).

usage() {
  echo "usage: check.sh --output DIR [--partition P[,P...]] [--tasks-per-node N] [--repeat R]" \
    "[--minutes-per-run M] [--start-within MINUTES] [--reservation NAME --nodes LIST]" \
    "BATCH-SCRIPT [BENCHMARK]" >&2
  exit 1
}
fail() {
  echo "check.sh: $*" >&2
  exit 1
}
minutes() {
  if [ "$1" -eq 1 ]; then echo "1 minute"; else echo "$1 minutes"; fi
}
count() {
  case $2 in
    '' | *[!0-9]* | 0*) fail "$1 needs a whole number of 1 or more: $2" ;;
  esac
}

output='' partitions='' tasks=2 repeats=1 minutes='' start_within=60 reservation='' listed=''
script='' benchmark=
while [ $# -gt 0 ]; do
  case $1 in
    --output | --partition | --tasks-per-node | --repeat | --minutes-per-run | \
      --start-within | --reservation | --nodes)
      [ $# -ge 2 ] || fail "$1 needs a value"
      case $1 in
        --output) output=$2 ;;
        --partition) partitions=$(echo "$2" | tr ',' ' ') ;;
        --tasks-per-node) count "$1" "$2"; tasks=$2 ;;
        --repeat) count "$1" "$2"; repeats=$2 ;;
        --minutes-per-run) count "$1" "$2"; minutes=$2 ;;
        --start-within) count "$1" "$2"; start_within=$2 ;;
        --reservation) reservation=$2 ;;
        --nodes) listed=$2 ;;
      esac
      shift 2
      ;;
    -h | --help) usage ;;
    -*) fail "unknown option: $1" ;;
    *)
      if [ -z "$script" ]; then
        script=$1
      elif [ -z "$benchmark" ]; then
        benchmark=$1
      else
        usage
      fi
      shift
      ;;
  esac
done
if [ -z "$output" ] || [ -z "$script" ]; then usage; fi
case ${reservation:+r}${listed:+n} in
  r | n) fail "--reservation and --nodes go together" ;;
esac
[ -r "$script" ] || fail "no batch script $script"
mkdir -p "$output" || exit 1
minutes=${minutes:-$((5 + tasks))}
limit=$((repeats * minutes))
# The most nodes of one job: one run of the benchmark holds 4096 processes.
per_job=$((4096 / tasks))
[ "$per_job" -ge 1 ] || fail "--tasks-per-node above 4096"

work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

if [ -z "$partitions" ]; then
  if ! sinfo --noheader --format='%R %a' >"$work/partitions"; then
    echo "check.sh: sinfo failed" >&2
    exit 2
  fi
  partitions=$(awk '$2 == "up" { print $1 }' "$work/partitions")
fi
[ -n "$partitions" ] || { echo "check.sh: no partition is up" >&2; exit 2; }

# The nodes of each partition to check, a job's worth a line:
# PARTITION COUNT NODE,NODE,...
: >"$work/taken"
: >"$work/jobs"
for partition in $partitions; do
  if ! sinfo --noheader --Node --partition="$partition" --format='%N %t' >"$work/states"; then
    echo "check.sh: sinfo failed for partition $partition" >&2
    exit 2
  fi
  awk -v partition="$partition" -v listed="$listed" -v per_job="$per_job" \
    -v taken="$work/taken" -v jobs="$work/jobs" '
    BEGIN {
      while ((getline name < taken) > 0) done[name] = 1
      close(taken)
      n = split(listed, names, ",")
      for (i = 1; i <= n; i++) want[names[i]] = 1
    }
    $1 in done || $1 in seen { next }
    { seen[$1] = 1 }
    listed != "" && !($1 in want) { next }
    listed == "" && $2 != "idle" { out = out sep $1 " (" $2 ")"; sep = ", "; next }
    {
      done[$1] = 1; print $1 >> taken
      if (count % per_job == 0) {
        if (count) print partition, size, list >> jobs
        list = ""; size = 0
      }
      list = list (size ? "," : "") $1; size++; count++
    }
    END {
      if (count) print partition, size, list >> jobs
      printf "partition %s: %d node%s to check", partition, count, count == 1 ? "" : "s"
      if (out != "") printf "; left out: %s", out
      printf "\n"
    }' "$work/states"
done
if [ -n "$listed" ]; then
  missing=$(echo "$listed" | tr ',' '\n' | grep -vxF -f "$work/taken")
  [ -z "$missing" ] || {
    echo "check.sh: not in partition ${partitions}: $(echo "$missing" | paste -sd, -)" >&2
    exit 2
  }
fi
[ -s "$work/jobs" ] || { echo "check.sh: no node is idle: nothing checked" >&2; exit 2; }

# Submitted at once, then each followed with scontrol until it has ended.
deadline=$(((start_within + limit) * 60))
status=0
: >"$work/submitted"
while read -r partition size list; do
  what="partition $partition, $size node$([ "$size" -eq 1 ] || echo s)"
  if ! id=$(sbatch --parsable --job-name=vellastron-check --partition="$partition" \
    --nodelist="$list" --nodes="$size" --ntasks-per-node="$tasks" --exclusive --time="$limit" \
    --deadline="now+$deadline" --chdir="$output" ${reservation:+--reservation="$reservation"} \
    "$script" --repeat "$repeats" ${benchmark:+"$benchmark"} </dev/null 2>"$work/error"); then
    echo "check.sh: $what: sbatch failed: $(tr '\n' ' ' <"$work/error")" >&2
    status=2
    continue
  fi
  id=${id%%;*}
  echo "$what: job $id, at most $(minutes "$limit") once started within $(minutes "$start_within")"
  echo "$id $what" >>"$work/submitted"
done <"$work/jobs"

# A job still there ten minutes after both bounds (a controller that lost
# it, say) is cancelled.
waited=0 pause=1
while [ -s "$work/submitted" ]; do
  sleep "$pause"
  waited=$((waited + pause))
  [ "$pause" -ge 5 ] || pause=$((pause + 1))
  : >"$work/running"
  while read -r id what; do
    record=$(scontrol show job "$id" --oneliner 2>/dev/null)
    state=$(echo "$record" | sed -n 's/.* JobState=\([^ ]*\).*/\1/p')
    code=$(echo "$record" | sed -n 's/.* ExitCode=\([^ ]*\).*/\1/p')
    case $state in
      COMPLETED)
        if [ "$code" = 0:0 ]; then
          echo "$what: job $id completed"
          continue
        fi
        echo "check.sh: $what: job $id completed with exit code $code" >&2
        ;;
      DEADLINE)
        echo "check.sh: $what: job $id did not start within $(minutes "$start_within"):" \
          "removed by Slurm" >&2
        ;;
      TIMEOUT)
        echo "check.sh: $what: job $id stopped at its time limit of $(minutes "$limit")" >&2
        ;;
      CANCELLED | FAILED | NODE_FAIL | BOOT_FAIL | OUT_OF_MEMORY | PREEMPTED)
        echo "check.sh: $what: job $id ended $state with exit code $code" >&2
        ;;
      *)
        if [ "$waited" -lt $((deadline + 600)) ]; then
          echo "$id $what" >>"$work/running"
          continue
        fi
        scancel "$id" 2>/dev/null
        echo "check.sh: $what: job $id was still ${state:-unknown to scontrol}" \
          "$(minutes $((waited / 60))) after it was submitted: cancelled" >&2
        ;;
    esac
    status=2
  done <"$work/submitted"
  mv "$work/running" "$work/submitted"
done
exit "$status"
