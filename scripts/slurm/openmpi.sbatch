#!/bin/sh
#SBATCH --job-name=vellastron
#SBATCH --nodes=3
#SBATCH --ntasks-per-node=2
#SBATCH --output=vellastron-%j.out
#SBATCH --error=vellastron-%j.err
#SBATCH --time=00:15:00
#
# The memory benchmark across the job's nodes, started by Open MPI's mpirun,
# which reads the nodes and the number of processes from the allocation:
#   sbatch openmpi.sbatch [BENCHMARK]
# BENCHMARK defaults to build/openmpi/vellastron-memory in the folder sbatch
# is run from. The report goes to vellastron-JOBID.out; the results file is
# written to the same folder, the job's working directory, by rank 0 on the
# first node. Standard input is /dev/null, so that the report's closing
# "Press Enter to Exit." returns at once.
#
# The time limit: each kernel takes seconds per process, so a run spends
# most of its time in the root's wait for its last worker, and a job far
# over a few minutes has hung. Raise the limit with the processes per node
# (they share the node's memory bandwidth) or for slow nodes; a job stopped
# at its limit leaves a results file that vellastron-report calls truncated.
exec mpirun "${1:-build/openmpi/vellastron-memory}" </dev/null
