/* How the test MPI's mpiexec and the ranks it starts meet, shared by
 * mpiexec.c and the DLL. Everything travels over loopback TCP (Winsock), in
 * the one byte order of x64.
 *
 * mpiexec listens on a free loopback port and starts each rank with these
 * variables in its environment: */
#ifndef VELLASTRON_TEST_JOB_PROTOCOL_H
#define VELLASTRON_TEST_JOB_PROTOCOL_H

#include <stdint.h>

#define JOB_RANK_VARIABLE L"VELLASTRON_TEST_MPI_RANK"
#define JOB_SIZE_VARIABLE L"VELLASTRON_TEST_MPI_SIZE"
#define JOB_PORT_VARIABLE L"VELLASTRON_TEST_MPI_PORT" /* mpiexec's port */
#define JOB_KEY_VARIABLE L"VELLASTRON_TEST_MPI_KEY"   /* the job's key, 16 hex digits */

/* The most processes of one job. */
#define JOB_MAX_RANKS 256

/* Every connection opens with a control record carrying the job's key, so
 * that nothing else on the machine is taken for a rank.
 *   rank -> mpiexec: job_hello (rank, value = the rank's own listening port);
 *   mpiexec -> rank: job_table (value = size), then one int32_t port per rank;
 *   rank -> rank:    job_link (rank = the one that connects), on a link of
 *                    the mesh, which then carries message frames only;
 *   rank -> mpiexec: job_ready once every link is up; job_finalize, answered
 *                    by job_finalized before MPI_Finalize returns; job_abort
 *                    (value = the error code) before the rank ends itself. */
enum job_control_kind {
  job_hello = 1,
  job_table = 2,
  job_link = 3,
  job_ready = 4,
  job_finalize = 5,
  job_finalized = 6,
  job_abort = 7
};

typedef struct job_control {
  int32_t kind;
  int32_t rank;
  int32_t value;
  uint32_t key_low;
  uint32_t key_high;
} job_control;

/* A frame on a link of the mesh: a message, or the sender's goodbye before it
 * closes the link in MPI_Finalize. A link that ends without a goodbye is a
 * rank that died. */
enum job_frame_kind { frame_message = 1, frame_goodbye = 2 };

typedef struct job_frame {
  int32_t kind;
  int32_t comm;
  int32_t datatype;
  int32_t tag;
  int32_t bytes; /* the payload that follows */
} job_frame;

/* The largest payload a link accepts: a larger length is a broken stream. */
#define JOB_MAX_PAYLOAD (64 * 1024 * 1024)

#endif
