#!/bin/sh
#SBATCH --job-name=vellastron
#SBATCH --nodes=3
#SBATCH --ntasks-per-node=2
#SBATCH --output=vellastron-%j.out
#SBATCH --error=vellastron-%j.err
#SBATCH --time=00:15:00
#
# The memory benchmark across the job's nodes, started by MPICH's launcher
# (Hydra), which reads the nodes and the number of processes from the
# allocation: mpirun.mpich where Debian names it so, else mpiexec (as the
# Red Hat family's MPICH module puts it on PATH):
#   sbatch mpich.sbatch [--repeat R] [BENCHMARK]
# BENCHMARK defaults to the program named below, beside the helper scripts
# that the job uses (a checkout's or the installed ones). The report goes
# to vellastron-JOBID.out; the results file is written to the same folder,
# the job's working directory, by rank 0 on the first node. Standard input
# is /dev/null, so that the report's closing "Press Enter to Exit." returns
# at once. Where the helpers are found, the job is stopped if it still runs
# VELLASTRON_FINISH_GRACE seconds (default 60) after that line (MPICH over
# TCP can hang in MPI_Finalize), with exit code 124 and the reason in
# vellastron-JOBID.err.
#
# The time limit: each kernel takes seconds per process, so a run spends
# most of its time in the root's wait for its last worker, and a job far
# over a few minutes has hung. Raise the limit with the processes per node
# (they share the node's memory bandwidth) or for slow nodes; a job stopped
# at its limit leaves a results file that vellastron-report calls truncated.
#
# Around the benchmark, the helper context.py (another copy:
# VELLASTRON_CONTEXT=PATH) records what the run ran on: one task per node
# collects that node's facts first, and afterwards the record is written
# beside the results file that the closing line of this job's output names
# (RESULTS.context.json). A fact that cannot be read never fails the job.
#
# --repeat R (or VELLASTRON_REPEATS=R, default 1): R runs in a row, each with
# its own results file and record, which vellastron-report history takes as
# repeats of one check (the runs of one root on one day). Give the job R
# times the time limit. A failed run ends the series.
repeats=${VELLASTRON_REPEATS:-1}
if [ "${1:-}" = --repeat ]; then
  repeats=${2:-}
  shift 2 || exit 2
fi
case $repeats in
  '' | *[!0-9]* | 0*) echo "vellastron: --repeat needs a count of 1 or more: $repeats" >&2; exit 2 ;;
esac
# Where the benchmark and the helper scripts are. In a checkout: its build
# and scripts/, relative to the folder sbatch is run from. The installed
# copy has the program's name and the helpers' folder, relative to the
# program's, written in by the build: it runs the first program of that
# name on PATH (the package's, or a loaded module's) with the helpers
# installed beside it.
program=@VELLASTRON_BENCHMARK_NAME@
program_to_helpers=@VELLASTRON_BENCHMARK_TO_HELPERS@
case $program in
  @*@)
    benchmark=${1:-build/mpich/vellastron-memory}
    helpers=scripts
    ;;
  *)
    installed=$(command -v "$program") ||
      echo "vellastron: no $program on PATH (module load vellastron?)" >&2
    benchmark=${1:-$installed}
    helpers=${installed%/*}/$program_to_helpers
    ;;
esac
context=${VELLASTRON_CONTEXT:-$helpers/context.py}
facts=.vellastron-facts-$SLURM_JOB_ID
# The nodes' facts are gone once the record is written, also when Slurm ends
# the job at its time limit (TERM first).
trap 'rm -rf "$facts"' EXIT
trap 'exit 143' TERM
srun --nodes="$SLURM_JOB_NUM_NODES" --ntasks="$SLURM_JOB_NUM_NODES" --ntasks-per-node=1 \
  python3 "$context" facts --output-dir "$facts" </dev/null || true
launcher=mpirun.mpich
command -v "$launcher" >/dev/null || launcher=mpiexec
bound=$helpers/end-after-report.sh
[ -x "$bound" ] || bound=
output=$(scontrol show job "$SLURM_JOB_ID" 2>/dev/null | sed -n 's/^ *StdOut=//p')
output=${output:-vellastron-$SLURM_JOB_ID.out}
run=1
while [ "$run" -le "$repeats" ]; do
  # Each run's record is made from the job's output so far, whose last
  # closing line names that run's results file.
  $bound ${bound:+"${VELLASTRON_FINISH_GRACE:-60}"} "$launcher" "$benchmark" </dev/null
  status=$?
  python3 "$context" record --console-log "$output" --last \
    --facts-dir "$facts" -- "$launcher" "$benchmark" || true
  [ "$status" -eq 0 ] || exit "$status"
  run=$((run + 1))
done
exit 0
