/* Test-only MPI profiling library: the root never returns from MPI_Finalize,
 * as a job that hangs there after its report. Preload it into the job's
 * processes (LD_PRELOAD through the launcher's environment options). */
#include <mpi.h>
#include <unistd.h>

int MPI_Finalize(void) {
  int rank = -1;
  PMPI_Comm_rank(MPI_COMM_WORLD, &rank);
  if (rank == 0) {
    for (;;) {
      pause();
    }
  }
  return PMPI_Finalize();
}
