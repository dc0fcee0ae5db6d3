/*
 * Joins a rank to the job mpiexec started. It reads the rank, size, port and key from the
 * environment and trades ports with mpiexec over the control connection. It then builds a full
 * mesh of links to the other ranks and starts one reader thread per link that feeds the message
 * queue. links_join writes the module state below before any reader starts; afterwards, links_send
 * and links_finalize take the per-destination lock so that two threads never interleave frames on
 * one link. links_abort and links_finalize do nothing when no job was joined.
 */
#include "links.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "failure.h"
#include "job_protocol.h"
#include "job_sockets.h"
#include "messages.h"

/* These defaults describe a world of one rank, and they stay in force when no mpiexec started the
   process. */
static int job_rank = 0;
static int job_size = 1;
static uint32_t key_low = 0;
static uint32_t key_high = 0;
static SOCKET control = INVALID_SOCKET;
/* One socket per other rank, indexed by rank; this rank's own entry stays INVALID_SOCKET.
   send_locks guard the outgoing side of each socket. */
static SOCKET links[JOB_MAX_RANKS];
static SRWLOCK send_locks[JOB_MAX_RANKS];

static const char* const join_call = "MPI_Init_thread";

/* A number of the job's description; 0 when it is missing or not one. */
static int job_number(const wchar_t* name, int base, unsigned long long* value) {
  wchar_t text[32];
  DWORD length = GetEnvironmentVariableW(name, text, sizeof text / sizeof text[0]);
  /* Zero means the variable is absent; a length at or above the buffer size is the size that would
     be needed, so a value too long to fit is refused as well. */
  if (length == 0 || length >= sizeof text / sizeof text[0]) return 0;
  wchar_t* end = NULL;
  *value = wcstoull(text, &end, base);
  /* Anything left after the digits, e.g. "12x", leaves end short of the terminator and rejects the
     value. */
  return end != text && *end == L'\0';
}

static job_control control_record(int kind, int value) {
  job_control record;
  record.kind = kind;
  record.rank = job_rank;
  record.value = value;
  record.key_low = key_low;
  record.key_high = key_high;
  return record;
}

/* Both halves of the 64-bit key must match, since the key travels in two uint32_t fields of the
   record. */
static int is_of_this_job(const job_control* record) {
  return record->key_low == key_low && record->key_high == key_high;
}

static void join_failure(const char* what) {
  char reason[160];
  snprintf(reason, sizeof reason, "cannot join the job: %s (Winsock error %d)", what,
           WSAGetLastError());
  fail(join_call, MPI_ERR_INTERN, reason);
}

/* Meets mpiexec: says where this rank listens, and learns where the others do. */
static void meet_mpiexec(unsigned short mpiexec_port, unsigned short own_port,
                         int32_t ports[JOB_MAX_RANKS]) {
  control = job_connect(mpiexec_port);
  if (control == INVALID_SOCKET) join_failure("no connection to mpiexec");
  job_control hello = control_record(job_hello, own_port);
  job_control table;
  /* The table must be a job_table from this job whose size agrees with the environment, so the
     port list read next is exactly job_size int32_t values; e.g. 4 ranks read 16 bytes. */
  if (!job_send_all(control, &hello, sizeof hello) ||
      job_receive_all(control, &table, sizeof table) != 1 || table.kind != job_table ||
      table.value != job_size || !is_of_this_job(&table) ||
      job_receive_all(control, ports, (int)sizeof(int32_t) * job_size) != 1)
    join_failure("mpiexec sent no table of the ranks");
}

/* Each rank connects to the ranks before it and accepts the ones after it,
 * so that no two wait for each other. */
static void link_up(SOCKET listener, const int32_t ports[JOB_MAX_RANKS]) {
  /* Connecting downward and accepting upward means rank 0 only accepts and the last rank only
     connects; each pair is linked once, with the higher rank connecting to the lower rank's
     listener. */
  for (int other = 0; other < job_rank; ++other) {
    links[other] = job_connect((unsigned short)ports[other]);
    job_control greeting = control_record(job_link, 0);
    if (links[other] == INVALID_SOCKET || !job_send_all(links[other], &greeting, sizeof greeting))
      join_failure("no link to a rank before this one");
  }
  /* For rank 1 of 4, this waits for two accepted links, from ranks 2 and 3; waiting only drops
     when a greeting checks out. */
  for (int waiting = job_size - 1 - job_rank; waiting > 0;) {
    SOCKET link = accept(listener, NULL, NULL);
    if (link == INVALID_SOCKET) join_failure("no link from a rank after this one");
    /* Accepted sockets are kept out of processes started later, as new_socket does for the sockets
       it makes. */
    SetHandleInformation((HANDLE)link, HANDLE_FLAG_INHERIT, 0);
    job_control greeting;
    if (job_receive_all(link, &greeting, sizeof greeting) == 1 && greeting.kind == job_link &&
        is_of_this_job(&greeting) && greeting.rank > job_rank && greeting.rank < job_size &&
        links[greeting.rank] == INVALID_SOCKET) {
      links[greeting.rank] = link;
      --waiting;
    } else {
      /* Not a rank of this job: whatever it was, it is not waited for. */
      closesocket(link);
    }
  }
}

static arrived_message* new_message(int source, const job_frame* frame) {
  arrived_message* message = malloc(sizeof *message);
  /* A zero-byte message still gets a one-byte block, so a null result always means out of memory. */
  char* data = malloc(frame->bytes > 0 ? (size_t)frame->bytes : 1u);
  if (message == NULL || data == NULL) fail("MPI_Recv", MPI_ERR_INTERN, "out of memory");
  message->source = source;
  message->comm = frame->comm;
  message->datatype = frame->datatype;
  message->tag = frame->tag;
  message->bytes = frame->bytes;
  message->data = data;
  return message;
}

/* The reader of one link: every message into the queue until the sender's
 * goodbye, or until the link ends without one because the sender died. */
static DWORD WINAPI read_link(void* argument) {
  /* The source rank travels in the thread argument; link_up set links[source] before this thread
     started. */
  int source = (int)(intptr_t)argument;
  SOCKET link = links[source];
  int finalized = 0;
  for (;;) {
    job_frame frame;
    if (job_receive_all(link, &frame, sizeof frame) != 1) break;
    if (frame.kind == frame_goodbye) {
      finalized = 1;
      break;
    }
    /* A kind other than a message, or a length below zero or above JOB_MAX_PAYLOAD, is a broken
       stream and ends reading as if the sender had died. */
    if (frame.kind != frame_message || frame.bytes < 0 || frame.bytes > JOB_MAX_PAYLOAD) break;
    arrived_message* message = new_message(source, &frame);
    if (frame.bytes > 0 && job_receive_all(link, message->data, frame.bytes) != 1) {
      messages_free(message);
      break;
    }
    messages_add(message);
  }
  /* Every exit from the loop reports the sender's end, so a receive waiting on this rank wakes up
     instead of blocking for good. */
  messages_sender_ended(source, finalized);
  return 0;
}

int links_join(int* rank, int* size) {
  unsigned long long port = 0, ranks = 0, own = 0, key = 0;
  /* No port variable means no mpiexec: this returns 0 before any state changes, and the process
     runs as a world of its own. */
  if (!job_number(JOB_PORT_VARIABLE, 10, &port)) return 0;
  if (!job_number(JOB_SIZE_VARIABLE, 10, &ranks) || !job_number(JOB_RANK_VARIABLE, 10, &own) ||
      !job_number(JOB_KEY_VARIABLE, 16, &key) || port == 0 || port > 65535 || ranks < 1 ||
      ranks > JOB_MAX_RANKS || own >= ranks)
    fail(join_call, MPI_ERR_INTERN, "the job's description in the environment is not whole");
  job_rank = (int)own;
  job_size = (int)ranks;
  /* The key is split into the record's two 32-bit halves; e.g. a key of 2^32 + 2 gives a high half
     of 1 and a low half of 2. */
  key_low = (uint32_t)(key & 0xffffffffu);
  key_high = (uint32_t)(key >> 32);
  /* This is set first, so that any later failure message names this rank. */
  failure_rank(job_rank);
  for (int other = 0; other < JOB_MAX_RANKS; ++other) {
    links[other] = INVALID_SOCKET;
    InitializeSRWLock(&send_locks[other]);
  }
  if (!job_sockets_start()) join_failure("Winsock does not start");

  unsigned short own_port = 0;
  /* A backlog of job_size covers every later rank that may connect at the same time. */
  SOCKET listener = job_listen(job_size, &own_port);
  if (listener == INVALID_SOCKET) join_failure("no loopback port to listen on");
  int32_t ports[JOB_MAX_RANKS];
  meet_mpiexec((unsigned short)port, own_port, ports);
  /* The listener exists before mpiexec hands out its port, and it is closed only once the mesh is
     complete. */
  link_up(listener, ports);
  closesocket(listener);

  /* The queue learns the size and rank before any reader thread can call into it. */
  messages_start(job_size, job_rank);
  for (int other = 0; other < job_size; ++other) {
    if (other == job_rank) continue;
    HANDLE reader = CreateThread(NULL, 0, read_link, (void*)(intptr_t)other, 0, NULL);
    if (reader == NULL) join_failure("no thread to read a link");
    /* The thread keeps running after its handle is closed; nothing here joins it. */
    CloseHandle(reader);
  }
  /* job_ready goes out only after every link is up and has a reader, as the protocol asks. */
  job_control ready = control_record(job_ready, 0);
  if (!job_send_all(control, &ready, sizeof ready)) join_failure("mpiexec is gone");
  *rank = job_rank;
  *size = job_size;
  return 1;
}

int links_send(int dest, MPI_Comm comm, MPI_Datatype datatype, int tag, const void* data, int bytes,
               char* why, int why_size) {
  /* Sending to a rank that finalized or died fails at once with that reason, without touching its
     socket. */
  if (!messages_sender_open(dest, why, why_size)) return 0;
  job_frame frame = {frame_message, comm, datatype, tag, bytes};
  /* Header and payload go out under one lock, so a concurrent send to the same rank cannot slip
     between them. */
  AcquireSRWLockExclusive(&send_locks[dest]);
  int sent = job_send_all(links[dest], &frame, sizeof frame) &&
             (bytes == 0 || job_send_all(links[dest], data, bytes));
  ReleaseSRWLockExclusive(&send_locks[dest]);
  if (!sent) {
    snprintf(why, (size_t)why_size, "the link to rank %d was lost (Winsock error %d)", dest,
             WSAGetLastError());
  }
  return sent;
}

void links_finalize(void) {
  /* No control socket means no job was joined, so there is no one to say goodbye to. */
  if (control == INVALID_SOCKET) return;
  job_frame goodbye = {frame_goodbye, 0, 0, 0, 0};
  for (int other = 0; other < job_size; ++other) {
    if (links[other] == INVALID_SOCKET) continue;
    AcquireSRWLockExclusive(&send_locks[other]);
    /* A rank that died cannot be told: its link fails, which changes nothing here. */
    job_send_all(links[other], &goodbye, sizeof goodbye);
    /* Shutting the send side lets the peer's reader see the stream end after the goodbye; this
       side can still receive. */
    shutdown(links[other], SD_SEND);
    ReleaseSRWLockExclusive(&send_locks[other]);
  }
  job_control finalize = control_record(job_finalize, 0);
  job_control answer;
  /* This blocks until mpiexec answers, so MPI_Finalize returns only once this rank's end is
     recorded. */
  if (!job_send_all(control, &finalize, sizeof finalize) ||
      job_receive_all(control, &answer, sizeof answer) != 1 || answer.kind != job_finalized)
    fail("MPI_Finalize", MPI_ERR_INTERN, "mpiexec did not record the end of this rank");
}

void links_abort(int code) {
  if (control == INVALID_SOCKET) return;
  job_control abort_record = control_record(job_abort, code);
  /* mpiexec answers once it has taken the abort for what it is, before it
   * sees this process end. */
  DWORD patience = 10000;
  /* The wait for mpiexec's answer is capped at 10000 ms, so a silent mpiexec cannot hold the
     process forever. */
  setsockopt(control, SOL_SOCKET, SO_RCVTIMEO, (const char*)&patience, sizeof patience);
  job_control answer;
  if (job_send_all(control, &abort_record, sizeof abort_record))
    job_receive_all(control, &answer, sizeof answer);
}
