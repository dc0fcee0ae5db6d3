/* The Windows tests' MPI, on MS-MPI's interface: its exports, and its handle
 * values and status layout (published_interface.h), checked on every call of
 * every rank. It runs at the thread level it is asked for, with MPI_Wtime
 * from the performance counter and the processor name as MS-MPI gives it:
 * the computer's fully qualified DNS name, in UTF-8. Its errors are fatal
 * (failure.h).
 *
 * A process that the test mpiexec started is a rank of a job of real
 * processes (links.h). A process started on its own is a world of one real
 * process, rank 0, which the environment can make look larger:
 *   VELLASTRON_TEST_WORLD_SIZE=N       MPI_Comm_size on MPI_COMM_WORLD answers N
 *   VELLASTRON_TEST_SIMULATED_SIZE=N   the same, and ranks 1 to N-1 are simulated
 *                                      workers (simulated_workers.h)
 * Every rank reads, for itself:
 *   VELLASTRON_TEST_THREAD_LEVEL=N     MPI_Init_thread reports level N as provided
 *   VELLASTRON_TEST_NAME_<rank>=TEXT   its processor name (rank_settings.h)
 *   VELLASTRON_TEST_WTIME_<rank>=a,b,.. its successive MPI_Wtime readings, then
 *                                      the real clock
 *   VELLASTRON_TEST_TRACE=FILE         the trace of its calls (trace.h) */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "failure.h"
#include "links.h"
#include "messages.h"
#include "mpi.h"
#include "published_interface.h"
#include "rank_settings.h"
#include "simulated_workers.h"
#include "trace.h"

static int initialized = 0;
static int finalized = 0;
static int in_job = 0;
static int own_rank = 0;
static int world_size = 1;
static double clock_period = 0.0;
static char clock_text[4096];
static const char* clock_script = NULL;

static void require_started(const char* call) {
  if (!initialized) fail(call, MPI_ERR_OTHER, "called before MPI_Init");
  if (finalized) fail(call, MPI_ERR_OTHER, "called after MPI_Finalize");
  trace_call(call);
}

static void require_communicator(const char* call, MPI_Comm comm) {
  if (comm == published_comm_world || comm == published_comm_self) return;
  char reason[64];
  if (comm == published_comm_null) {
    snprintf(reason, sizeof reason, "MPI_COMM_NULL is no communicator");
  } else {
    snprintf(reason, sizeof reason, "unknown communicator handle 0x%08x", (unsigned)comm);
  }
  fail(call, MPI_ERR_COMM, reason);
}

/* The size in bytes of one element of a datatype that MS-MPI publishes. */
static int type_size(const char* call, MPI_Datatype datatype) {
  static const struct {
    int handle;
    int size;
  } published[] = {
      {published_char, 1},
      {published_int, 4},
      {published_long, 4},
      {published_long_long_int, 8},
      {published_double, 8},
      {published_byte, 1},
      {published_unsigned_long_long, 8},
      {published_int64_t, 8},
      {published_uint64_t, 8},
  };
  for (size_t i = 0; i < sizeof published / sizeof published[0]; ++i) {
    if (published[i].handle == datatype) return published[i].size;
  }
  char reason[64];
  snprintf(reason, sizeof reason, "unknown datatype handle 0x%08x", (unsigned)datatype);
  fail(call, MPI_ERR_TYPE, reason);
}

/* The checks that a send and a receive share. */
static int require_buffer(const char* call, const void* buf, int count, MPI_Datatype datatype,
                          MPI_Comm comm) {
  require_started(call);
  require_communicator(call, comm);
  if (count < 0) fail(call, MPI_ERR_COUNT, "negative count");
  int size = type_size(call, datatype);
  if (buf == NULL && count > 0) fail(call, MPI_ERR_BUFFER, "no buffer");
  return size;
}

/* The ranks of comm, and this process's rank in it. */
static int size_of(MPI_Comm comm) { return comm == published_comm_world ? world_size : 1; }

static int rank_in(MPI_Comm comm) { return comm == published_comm_world ? own_rank : 0; }

int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  (void)argc;
  (void)argv;
  if (initialized) fail("MPI_Init_thread", MPI_ERR_OTHER, "MPI is already initialised");
  if (provided == NULL) fail("MPI_Init_thread", MPI_ERR_ARG, "no place for the level provided");
  if (required < 0 || required > published_thread_multiple)
    fail("MPI_Init_thread", MPI_ERR_ARG, "unknown thread level");
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  clock_period = 1.0 / (double)frequency.QuadPart;
  in_job = links_join(&own_rank, &world_size);
  if (!in_job) {
    const char* size = getenv("VELLASTRON_TEST_WORLD_SIZE");
    world_size = size != NULL ? atoi(size) : simulated_size();
    messages_start(1, 0);
  }
  clock_script = rank_setting("VELLASTRON_TEST_WTIME_", own_rank, clock_text, sizeof clock_text);
  trace_start(own_rank);
  initialized = 1;
  trace_call("MPI_Init_thread");
  const char* level = getenv("VELLASTRON_TEST_THREAD_LEVEL");
  if (level != NULL) {
    *provided = atoi(level);
  } else {
    *provided = required;
  }
  return published_success;
}

int MPI_Finalize(void) {
  require_started("MPI_Finalize");
  finalized = 1;
  links_finalize();
  return published_success;
}

int MPI_Abort(MPI_Comm comm, int errorcode) {
  require_started("MPI_Abort");
  require_communicator("MPI_Abort", comm);
  fprintf(stderr, "test MPI: rank %d: MPI_Abort called with error code %d\n", own_rank, errorcode);
  fflush(stderr);
  links_abort(errorcode);
  exit(errorcode);
}

int MPI_Comm_size(MPI_Comm comm, int* size) {
  require_started("MPI_Comm_size");
  require_communicator("MPI_Comm_size", comm);
  if (size == NULL) fail("MPI_Comm_size", MPI_ERR_ARG, "no place for the size");
  *size = size_of(comm);
  return published_success;
}

int MPI_Comm_rank(MPI_Comm comm, int* rank) {
  require_started("MPI_Comm_rank");
  require_communicator("MPI_Comm_rank", comm);
  if (rank == NULL) fail("MPI_Comm_rank", MPI_ERR_ARG, "no place for the rank");
  *rank = rank_in(comm);
  return published_success;
}

int MPI_Get_processor_name(char* name, int* resultlen) {
  require_started("MPI_Get_processor_name");
  if (name == NULL || resultlen == NULL)
    fail("MPI_Get_processor_name", MPI_ERR_ARG, "no place for the name");
  char text[published_max_processor_name * 4];
  const char* forced = rank_setting("VELLASTRON_TEST_NAME_", own_rank, text, (int)sizeof text);
  if (forced != NULL) {
    *resultlen = copy_name(forced, name);
    return published_success;
  }
  wchar_t computer[published_max_processor_name];
  DWORD length = sizeof computer / sizeof computer[0];
  if (!GetComputerNameExW(ComputerNameDnsFullyQualified, computer, &length) ||
      WideCharToMultiByte(CP_UTF8, 0, computer, -1, text, (int)sizeof text, NULL, NULL) == 0)
    fail("MPI_Get_processor_name", MPI_ERR_OTHER, "no computer name");
  *resultlen = copy_name(text, name);
  return published_success;
}

double MPI_Wtime(void) {
  trace_call("MPI_Wtime");
  double reading = 0.0;
  if (next_reading(&clock_script, &reading)) return reading;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (double)now.QuadPart * clock_period;
}

static arrived_message* copy_to_self(MPI_Comm comm, MPI_Datatype datatype, int tag, const void* buf,
                                     int bytes) {
  arrived_message* message = malloc(sizeof *message);
  char* data = malloc((size_t)bytes + 1u);
  if (message == NULL || data == NULL) fail("MPI_Send", MPI_ERR_INTERN, "out of memory");
  if (bytes > 0) memcpy(data, buf, (size_t)bytes);
  message->source = own_rank;
  message->comm = comm;
  message->datatype = datatype;
  message->tag = tag;
  message->bytes = bytes;
  message->data = data;
  return message;
}

int MPI_Send(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm) {
  int size = require_buffer("MPI_Send", buf, count, datatype, comm);
  if (tag < 0) fail("MPI_Send", MPI_ERR_TAG, "invalid tag");
  if (dest == published_proc_null) return published_success;
  if (dest < 0 || dest >= size_of(comm)) fail("MPI_Send", MPI_ERR_RANK, "no such rank");
  int bytes = count * size;
  if (dest == rank_in(comm)) {
    /* Kept until a receive of this process takes it. */
    messages_add(copy_to_self(comm, datatype, tag, buf, bytes));
    return published_success;
  }
  if (!in_job) fail("MPI_Send", MPI_ERR_RANK, "no process of this world receives");
  char why[160];
  if (!links_send(dest, comm, datatype, tag, buf, bytes, why, (int)sizeof why))
    fail("MPI_Send", MPI_ERR_OTHER, why);
  return published_success;
}

/* Where a receive's message comes from: the queue, or a simulated worker. */
static arrived_message* message_for(int source, int tag, MPI_Comm comm) {
  int from_self = source == rank_in(comm) || comm == published_comm_self;
  if (in_job || from_self) {
    char why[160];
    arrived_message* message =
        messages_take(from_self ? own_rank : source, tag, comm, why, (int)sizeof why);
    if (message == NULL) fail("MPI_Recv", MPI_ERR_OTHER, why);
    return message;
  }
  if (source < 1 || source >= simulated_size())
    /* Nothing could ever arrive: a real MPI would wait for ever. */
    fail("MPI_Recv", MPI_ERR_RANK, "no process can send this message");
  arrived_message* message = simulated_message(source);
  if (tag != published_any_tag && tag != message->tag)
    fail("MPI_Recv", MPI_ERR_TAG, "the simulated worker sends with tag 0 only");
  return message;
}

static void write_status(MPI_Status* status, int bytes, int source, int tag) {
  char* fields = (char*)status;
  int values[5] = {bytes, 0, source, tag, published_success};
  const int offsets[5] = {published_status_count, published_status_internal,
                          published_status_source, published_status_tag, published_status_error};
  for (int i = 0; i < 5; ++i) memcpy(fields + offsets[i], &values[i], sizeof values[i]);
}

int MPI_Recv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
             MPI_Status* status) {
  int size = require_buffer("MPI_Recv", buf, count, datatype, comm);
  if (tag < 0 && tag != published_any_tag) fail("MPI_Recv", MPI_ERR_TAG, "invalid tag");
  if (status == NULL) fail("MPI_Recv", MPI_ERR_ARG, "no status: MPI_STATUS_IGNORE was meant");
  int ignore = status == (MPI_Status*)(size_t)published_status_ignore;
  if (source == published_proc_null) {
    if (!ignore) write_status(status, 0, published_proc_null, published_any_tag);
    return published_success;
  }
  if (source != published_any_source && (source < 0 || source >= size_of(comm)))
    fail("MPI_Recv", MPI_ERR_RANK, "no such rank");
  if (source == published_any_source && !in_job && comm == published_comm_world)
    fail("MPI_Recv", MPI_ERR_RANK, "simulated workers answer receives from a named rank only");

  arrived_message* message = message_for(source, tag, comm);
  if (message->datatype != datatype) {
    char reason[96];
    snprintf(reason, sizeof reason, "datatype 0x%08x differs from the one sent, 0x%08x",
             (unsigned)datatype, (unsigned)message->datatype);
    fail("MPI_Recv", MPI_ERR_TYPE, reason);
  }
  if (message->bytes > count * size) fail("MPI_Recv", MPI_ERR_TRUNCATE, "message truncated");
  if (message->bytes > 0) memcpy(buf, message->data, (size_t)message->bytes);
  if (!ignore) {
    int sender = comm == published_comm_self ? 0 : message->source;
    write_status(status, message->bytes, sender, message->tag);
  }
  messages_free(message);
  return published_success;
}

int MPI_Get_count(const MPI_Status* status, MPI_Datatype datatype, int* count) {
  require_started("MPI_Get_count");
  if (status == NULL || status == (const MPI_Status*)(size_t)published_status_ignore)
    fail("MPI_Get_count", MPI_ERR_ARG, "no status");
  if (count == NULL) fail("MPI_Get_count", MPI_ERR_ARG, "no place for the count");
  int size = type_size("MPI_Get_count", datatype);
  int bytes = 0;
  memcpy(&bytes, (const char*)status + published_status_count, sizeof bytes);
  *count = bytes % size == 0 ? bytes / size : published_undefined;
  return published_success;
}
