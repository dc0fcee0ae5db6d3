/* The Windows tests' MPI: a world of one real process (rank 0), on MS-MPI's
 * interface (its handle values, its status layout, its exports), at the
 * thread level it is asked for, with MPI_Wtime from the performance counter
 * and the processor name as MS-MPI gives it: the computer's fully qualified
 * DNS name, in UTF-8. Like any MPI, its errors are fatal: a message on
 * standard error and exit status 3.
 *
 * The environment reaches what one process cannot show for real:
 *   VELLASTRON_TEST_THREAD_LEVEL=N     MPI_Init_thread reports level N as provided
 *   VELLASTRON_TEST_WORLD_SIZE=N       MPI_Comm_size on MPI_COMM_WORLD answers N
 *   VELLASTRON_TEST_SIMULATED_SIZE=N   the same, and ranks 1 to N-1 are simulated
 *                                      workers that answer rank 0's receives
 *   VELLASTRON_TEST_NAME_<rank>=TEXT   the processor name of that rank (read as
 *                                      Unicode, given in UTF-8)
 *   VELLASTRON_TEST_WTIME_<rank>=a,b,.. that rank's successive MPI_Wtime readings;
 *                                      rank 0 then reads the real clock
 *
 * A simulated worker sends, per cluster phase, the four messages of a real
 * one: its rate table, its seconds table, its name and its rank table, each
 * holding its own entry only. Its phase p is timed by readings 2p and 2p+1 of
 * its scripted clock, or else takes 0.25 * (p + 1) + 0.000001 * rank seconds. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "mpi.h"

/* Error classes of the MPI standard, for the messages. */
#define MPI_ERR_COUNT 2
#define MPI_ERR_TYPE 3
#define MPI_ERR_TAG 4
#define MPI_ERR_COMM 5
#define MPI_ERR_RANK 6
#define MPI_ERR_TRUNCATE 15
#define MPI_ERR_OTHER 16

#define operation_count 16777216.0
#define simulated_rank_limit 8192

static int initialized = 0;
static int finalized = 0;
static double clock_period = 0.0;
static const char* rank0_clock = NULL;
static long simulated_messages[simulated_rank_limit];

static void fail(const char* call, int error_class, const char* reason) {
  fprintf(stderr, "test MPI: %s: %s (error class %d)\n", call, reason, error_class);
  fflush(stderr);
  exit(3);
}

static void require_started(const char* call) {
  if (!initialized) fail(call, MPI_ERR_OTHER, "called before MPI_Init");
  if (finalized) fail(call, MPI_ERR_OTHER, "called after MPI_Finalize");
}

static void require_world(const char* call, MPI_Comm comm) {
  if (comm != MPI_COMM_WORLD && comm != MPI_COMM_SELF)
    fail(call, MPI_ERR_COMM, "invalid communicator");
}

/* A setting of that rank, read through the wide-character environment and
 * written into text in UTF-8 whatever the ANSI code page; NULL when unset. */
static const char* rank_setting(const char* prefix, int rank, char* text, int size) {
  char narrow_name[96];
  wchar_t name[96];
  wchar_t value[4096];
  snprintf(narrow_name, sizeof narrow_name, "%s%d", prefix, rank);
  MultiByteToWideChar(CP_UTF8, 0, narrow_name, -1, name, (int)(sizeof name / sizeof name[0]));
  DWORD length = GetEnvironmentVariableW(name, value, sizeof value / sizeof value[0]);
  if (length == 0 || length >= sizeof value / sizeof value[0]) return NULL;
  if (WideCharToMultiByte(CP_UTF8, 0, value, -1, text, size, NULL, NULL) == 0) return NULL;
  return text;
}

static int world_size_setting(void) {
  const char* size = getenv("VELLASTRON_TEST_WORLD_SIZE");
  if (size == NULL) size = getenv("VELLASTRON_TEST_SIMULATED_SIZE");
  return size != NULL ? atoi(size) : 1;
}

static int simulated_size(void) {
  const char* size = getenv("VELLASTRON_TEST_SIMULATED_SIZE");
  return size != NULL ? atoi(size) : 1;
}

static int type_size(MPI_Datatype datatype) {
  switch (datatype) {
    case MPI_CHAR:
      return 1;
    case MPI_INT:
      return (int)sizeof(int);
    case MPI_DOUBLE:
      return (int)sizeof(double);
    default:
      return 0;
  }
}

int MPI_Init_thread(int* argc, char*** argv, int required, int* provided) {
  (void)argc;
  (void)argv;
  if (initialized) fail("MPI_Init_thread", MPI_ERR_OTHER, "MPI is already initialised");
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  clock_period = 1.0 / (double)frequency.QuadPart;
  rank0_clock = getenv("VELLASTRON_TEST_WTIME_0");
  initialized = 1;
  const char* level = getenv("VELLASTRON_TEST_THREAD_LEVEL");
  if (level != NULL) {
    *provided = atoi(level);
  } else {
    *provided = required < MPI_THREAD_MULTIPLE ? required : MPI_THREAD_MULTIPLE;
  }
  return MPI_SUCCESS;
}

int MPI_Finalize(void) {
  require_started("MPI_Finalize");
  finalized = 1;
  return MPI_SUCCESS;
}

int MPI_Abort(MPI_Comm comm, int errorcode) {
  (void)comm;
  fprintf(stderr, "test MPI: MPI_Abort called with error code %d\n", errorcode);
  fflush(stderr);
  exit(errorcode);
}

int MPI_Comm_size(MPI_Comm comm, int* size) {
  require_started("MPI_Comm_size");
  require_world("MPI_Comm_size", comm);
  *size = comm == MPI_COMM_WORLD ? world_size_setting() : 1;
  return MPI_SUCCESS;
}

int MPI_Comm_rank(MPI_Comm comm, int* rank) {
  require_started("MPI_Comm_rank");
  require_world("MPI_Comm_rank", comm);
  *rank = 0;
  return MPI_SUCCESS;
}

static int copy_name(const char* text, char* name) {
  size_t length = strlen(text);
  if (length > MPI_MAX_PROCESSOR_NAME - 1) {
    /* Cut before a whole character, never inside one. */
    length = MPI_MAX_PROCESSOR_NAME - 1;
    while (length > 0 && (text[length] & 0xC0) == 0x80) --length;
  }
  memcpy(name, text, length);
  name[length] = '\0';
  return (int)length;
}

int MPI_Get_processor_name(char* name, int* resultlen) {
  require_started("MPI_Get_processor_name");
  char text[MPI_MAX_PROCESSOR_NAME * 4];
  const char* forced = rank_setting("VELLASTRON_TEST_NAME_", 0, text, (int)sizeof text);
  if (forced != NULL) {
    *resultlen = copy_name(forced, name);
    return MPI_SUCCESS;
  }
  wchar_t computer[MPI_MAX_PROCESSOR_NAME];
  DWORD length = sizeof computer / sizeof computer[0];
  if (!GetComputerNameExW(ComputerNameDnsFullyQualified, computer, &length) ||
      WideCharToMultiByte(CP_UTF8, 0, computer, -1, text, (int)sizeof text, NULL, NULL) == 0)
    fail("MPI_Get_processor_name", MPI_ERR_OTHER, "no computer name");
  *resultlen = copy_name(text, name);
  return MPI_SUCCESS;
}

/* The next reading of a scripted clock, advancing *script; 0 when none is left. */
static int next_reading(const char** script, double* reading) {
  if (*script == NULL || **script == '\0') return 0;
  char* end = NULL;
  *reading = strtod(*script, &end);
  *script = (*end == ',') ? end + 1 : end;
  return 1;
}

double MPI_Wtime(void) {
  double reading = 0.0;
  if (next_reading(&rank0_clock, &reading)) return reading;
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return (double)now.QuadPart * clock_period;
}

int MPI_Send(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm) {
  (void)buf;
  require_started("MPI_Send");
  require_world("MPI_Send", comm);
  if (count < 0) fail("MPI_Send", MPI_ERR_COUNT, "negative count");
  if (type_size(datatype) == 0) fail("MPI_Send", MPI_ERR_TYPE, "invalid datatype");
  if (tag < 0) fail("MPI_Send", MPI_ERR_TAG, "invalid tag");
  if (dest == MPI_PROC_NULL) return MPI_SUCCESS;
  fail("MPI_Send", MPI_ERR_RANK,
       dest == 0 ? "no receive for a message to oneself" : "no such rank");
  return MPI_ERR_RANK;
}

/* Phase p of a simulated worker: its seconds, from its scripted clock if any. */
static double simulated_seconds(int source, long phase) {
  char text[4096];
  const char* script = rank_setting("VELLASTRON_TEST_WTIME_", source, text, (int)sizeof text);
  double start = 0.0, end = 0.0;
  int found = 1;
  for (long reading = 0; reading <= 2 * phase + 1 && found; ++reading) {
    double value = 0.0;
    found = next_reading(&script, &value);
    if (reading == 2 * phase) start = value;
    if (reading == 2 * phase + 1) end = value;
  }
  if (found) return end - start;
  return 0.25 * (double)(phase + 1) + 1e-6 * source;
}

/* Writes the simulated worker's next message into buf; returns its bytes. */
static int simulated_message(int source, void* buf, int count, MPI_Datatype datatype) {
  long message = simulated_messages[source]++;
  int kind = (int)(message % 4);
  long phase = message / 4;
  static const MPI_Datatype kinds[4] = {MPI_DOUBLE, MPI_DOUBLE, MPI_CHAR, MPI_INT};
  if (datatype != kinds[kind]) fail("MPI_Recv", MPI_ERR_TYPE, "datatype differs from the one sent");
  if (kind == 2) {
    char name[MPI_MAX_PROCESSOR_NAME];
    char text[MPI_MAX_PROCESSOR_NAME * 4];
    const char* forced = rank_setting("VELLASTRON_TEST_NAME_", source, text, (int)sizeof text);
    if (forced != NULL) {
      copy_name(forced, name);
    } else {
      snprintf(name, sizeof name, "simulated-node-%d", source);
    }
    int length = (int)strlen(name);
    if (length > count) fail("MPI_Recv", MPI_ERR_TRUNCATE, "message truncated");
    memcpy(buf, name, (size_t)length);
    return length;
  }
  /* The sender's tables hold one entry per rank of the world. */
  int world = simulated_size();
  if (world > count) fail("MPI_Recv", MPI_ERR_TRUNCATE, "message truncated");
  if (kind == 3) {
    int* ranks = buf;
    memset(ranks, 0, sizeof(int) * (size_t)world);
    ranks[source] = source;
    return world * (int)sizeof(int);
  }
  double* values = buf;
  double seconds = simulated_seconds(source, phase);
  memset(values, 0, sizeof(double) * (size_t)world);
  values[source] = kind == 0 ? operation_count / seconds : seconds;
  return world * (int)sizeof(double);
}

int MPI_Recv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
             MPI_Status* status) {
  require_started("MPI_Recv");
  require_world("MPI_Recv", comm);
  if (count < 0) fail("MPI_Recv", MPI_ERR_COUNT, "negative count");
  if (type_size(datatype) == 0) fail("MPI_Recv", MPI_ERR_TYPE, "invalid datatype");
  if (tag < 0 && tag != MPI_ANY_TAG) fail("MPI_Recv", MPI_ERR_TAG, "invalid tag");
  if (comm != MPI_COMM_WORLD || source < 1 || source >= simulated_size() ||
      source >= simulated_rank_limit) {
    /* Nothing could ever arrive: a real MPI would wait for ever. */
    fail("MPI_Recv", MPI_ERR_RANK, "no process can send this message");
  }
  int bytes = simulated_message(source, buf, count, datatype);
  if (status != MPI_STATUS_IGNORE) {
    status->internal[0] = bytes;
    status->internal[1] = 0;
    status->MPI_SOURCE = source;
    status->MPI_TAG = tag == MPI_ANY_TAG ? 0 : tag;
    status->MPI_ERROR = MPI_SUCCESS;
  }
  return MPI_SUCCESS;
}

int MPI_Get_count(const MPI_Status* status, MPI_Datatype datatype, int* count) {
  int size = type_size(datatype);
  if (size == 0) fail("MPI_Get_count", MPI_ERR_TYPE, "invalid datatype");
  *count = status->internal[0] % size == 0 ? status->internal[0] / size : MPI_UNDEFINED;
  return MPI_SUCCESS;
}
