/*
 * Makes, on demand, each simulated worker's next message to rank 0, cycling through four kinds per
 * phase and filling only the sender's own entry; a per-source count of messages is the only state
 * kept between calls.
 */
#include "simulated_workers.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "failure.h"
#include "rank_settings.h"

#define operation_count 16777216.0
#define simulated_rank_limit 8192

/* Indexed by source; the count picks each message's kind and phase. */
static long messages_sent[simulated_rank_limit];

int simulated_size(void) {
  const char* size = getenv("VELLASTRON_TEST_SIMULATED_SIZE");
  int value = size != NULL ? atoi(size) : 1;
  /* Unset, non-numeric, zero or negative sizes all give 1. */
  return value > 1 ? value : 1;
}

/* Phase p of a simulated worker: its seconds, from its scripted clock if any. */
static double simulated_seconds(int source, long phase) {
  char text[4096];
  const char* script = rank_setting("VELLASTRON_TEST_WTIME_", source, text, (int)sizeof text);
  double start = 0.0, end = 0.0;
  int found = 1;
  /* Reads readings 0 to 2p+1 and keeps the last two: phase 1 of the script 1,2,4,7 gives 7 - 4 = 3
     s. Running out of readings leaves found at 0. */
  for (long reading = 0; reading <= 2 * phase + 1 && found; ++reading) {
    double value = 0.0;
    found = next_reading(&script, &value);
    if (reading == 2 * phase) start = value;
    if (reading == 2 * phase + 1) end = value;
  }
  if (found) return end - start;
  /* For source 3, phase 0, this gives 0.25 + 0.000003 s. */
  return 0.25 * (double)(phase + 1) + 1e-6 * source;
}

static arrived_message* message_of(int source, MPI_Datatype datatype, int bytes) {
  arrived_message* message = malloc(sizeof *message);
  /* Zeroed, so every table entry but the sender's reads 0. */
  char* data = calloc((size_t)bytes + 1u, 1);
  if (message == NULL || data == NULL) fail("MPI_Recv", MPI_ERR_INTERN, "out of memory");
  message->source = source;
  message->comm = MPI_COMM_WORLD;
  message->datatype = datatype;
  message->tag = 0;
  message->bytes = bytes;
  message->data = data;
  return message;
}

arrived_message* simulated_message(int source) {
  if (source >= simulated_rank_limit)
    fail("MPI_Recv", MPI_ERR_RANK, "no more than 8191 workers are simulated");
  /* Message 5 of a source is kind 1, its seconds, in phase 1. */
  long sent = messages_sent[source]++;
  int kind = (int)(sent % 4);
  long phase = sent / 4;
  int world = simulated_size();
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
    arrived_message* message = message_of(source, MPI_CHAR, length);
    memcpy(message->data, name, (size_t)length);
    return message;
  }
  /* The sender's tables hold one entry per rank of the world, zeros but its own. */
  if (kind == 3) {
    arrived_message* message = message_of(source, MPI_INT, world * (int)sizeof(int));
    ((int*)(void*)message->data)[source] = source;
    return message;
  }
  arrived_message* message = message_of(source, MPI_DOUBLE, world * (int)sizeof(double));
  double seconds = simulated_seconds(source, phase);
  ((double*)(void*)message->data)[source] = kind == 0 ? operation_count / seconds : seconds;
  return message;
}
