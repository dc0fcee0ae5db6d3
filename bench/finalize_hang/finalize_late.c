/* The end of a benchmark job, without the kernels: every worker sends the
 * root a few messages and finalizes at once; the root receives them only
 * after a delay (the time its own reporting takes in a real job), then reads
 * one character from standard input and finalizes last. The messages are
 * those of the benchmark: four per worker and phase, three phases.
 *
 *   finalize_late [DELAY_MS [BARRIER]]
 *
 * DELAY_MS (default 2000, about the root's baseline run) is how long the root waits before its
 * first receive. BARRIER=1 adds an MPI_Barrier before MPI_Finalize on every process. The root
 * prints "Press Enter to Exit." before its read and "finalized" after MPI_Finalize returns, so a
 * script can tell where a stuck job is. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

enum { phases = 3, max_ranks = 4096 };

static double rates[max_ranks], seconds[max_ranks];
static int ranks[max_ranks];

static void sleep_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char **argv) {
  int provided = 0, size = 0, rank = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  long delay_ms = argc > 1 ? atol(argv[1]) : 2000;
  int barrier = argc > 2 && atoi(argv[2]) == 1;

  char name[MPI_MAX_PROCESSOR_NAME] = {0};
  int name_length = 0;
  MPI_Get_processor_name(name, &name_length);
  if (size > max_ranks) {
    MPI_Abort(MPI_COMM_WORLD, 1);
  }

  if (rank != 0) {
    /* Each phase: rate table, seconds table, processor name, rank table,
     * each table world_size entries long, as the benchmark's workers send. */
    for (int phase = 0; phase < phases; ++phase) {
      rates[rank] = seconds[rank] = phase + 1.0;
      ranks[rank] = rank;
      MPI_Send(rates, size, MPI_DOUBLE, 0, 0, MPI_COMM_WORLD);
      MPI_Send(seconds, size, MPI_DOUBLE, 0, 0, MPI_COMM_WORLD);
      MPI_Send(name, name_length, MPI_CHAR, 0, 0, MPI_COMM_WORLD);
      MPI_Send(ranks, size, MPI_INT, 0, 0, MPI_COMM_WORLD);
    }
  } else {
    sleep_ms(delay_ms);
    for (int phase = 0; phase < phases; ++phase) {
      for (int source = 1; source < size; ++source) {
        MPI_Recv(rates, size, MPI_DOUBLE, source, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Recv(seconds, size, MPI_DOUBLE, source, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        MPI_Recv(name, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, source, 0, MPI_COMM_WORLD,
                 MPI_STATUS_IGNORE);
        MPI_Recv(ranks, size, MPI_INT, source, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
      }
    }
    printf("Press Enter to Exit.\n");
    fflush(stdout);
    (void)getchar();
  }
  if (barrier) {
    MPI_Barrier(MPI_COMM_WORLD);
  }
  MPI_Finalize();
  if (rank == 0) {
    printf("finalized\n");
    fflush(stdout);
  }
  return 0;
}
