/*
 * Prints a fatal error naming the rank recorded by failure_rank, lets links_abort end the job,
 * then exits with FAILURE_STATUS.
 */
#include "failure.h"

#include <stdio.h>
#include <stdlib.h>

#include "links.h"

static int own_rank = 0;

void failure_rank(int rank) { own_rank = rank; }

void fail(const char* call, int error_class, const char* reason) {
  fprintf(stderr, "test MPI: rank %d: %s: %s (error class %d)\n", own_rank, call, reason,
          error_class);
  fflush(stderr);
  links_abort(FAILURE_STATUS);
  exit(FAILURE_STATUS);
}
