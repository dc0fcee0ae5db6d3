/* The test MPI's errors, fatal as under MPI's default error handler: a
 * message on standard error naming the rank, the call and the reason, and
 * the end of the whole job (mpiexec ends the other ranks), with exit status 3. */
#ifndef VELLASTRON_TEST_FAILURE_H
#define VELLASTRON_TEST_FAILURE_H

/* Error classes, numbered as MPICH numbers them. */
#define MPI_ERR_BUFFER 1
#define MPI_ERR_COUNT 2
#define MPI_ERR_TYPE 3
#define MPI_ERR_TAG 4
#define MPI_ERR_COMM 5
#define MPI_ERR_RANK 6
#define MPI_ERR_ARG 12
#define MPI_ERR_TRUNCATE 14
#define MPI_ERR_OTHER 15
#define MPI_ERR_INTERN 16

#define FAILURE_STATUS 3

/* The rank that the messages name, once it is known. */
void failure_rank(int rank);

#if defined(__GNUC__)
__attribute__((noreturn))
#endif
void fail(const char* call, int error_class, const char* reason);

#endif
