/* A rank's part in a job of real processes that the test mpiexec started:
 * it meets mpiexec, links up with every other rank over loopback TCP, reads
 * each link on a thread of its own into the message queue (messages.h), so
 * that a sender never waits for its receiver, and tells mpiexec when it has
 * finalized or aborts. */
#ifndef VELLASTRON_TEST_LINKS_H
#define VELLASTRON_TEST_LINKS_H

#include "mpi.h"

/* Joins the job that mpiexec described in the environment: 1 with *rank and
 * *size set, every link up and its reader started; 0 for a process that no
 * mpiexec started (a world of its own). A job that cannot be joined is an
 * error of MPI_Init_thread. */
int links_join(int* rank, int* size);

/* Sends one message to dest, another rank; 1 when its bytes are handed to
 * the link, so that the buffer may be used again, 0 with the reason in why. */
int links_send(int dest, MPI_Comm comm, MPI_Datatype datatype, int tag, const void* data, int bytes,
               char* why, int why_size);

/* Says goodbye on every link and waits until mpiexec has recorded that this
 * rank finalized. */
void links_finalize(void);

/* Tells mpiexec that this rank ends the job with code; the caller then ends
 * the process. Nothing outside a job. */
void links_abort(int code);

#endif
