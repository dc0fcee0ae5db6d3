/*
 * Keeps the queue of messages that reader threads deliver, in arrival order, along with the state
 * of each sender. One SRW lock guards both the queue and the sender table, and every change wakes
 * all waiters on one condition variable. messages_take rescans the whole queue after each wake. It
 * returns the first match or, once no match can still arrive, NULL with the reason.
 */
#include "messages.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "job_protocol.h"

/* A sender leaves sender_open only once; zero is the default of the static array, so every rank
   starts open. */
enum sender_state { sender_open = 0, sender_finalized, sender_lost };

static SRWLOCK lock = SRWLOCK_INIT;
static CONDITION_VARIABLE changed = CONDITION_VARIABLE_INIT;
static arrived_message* first = NULL;
static arrived_message* last = NULL;
static int world_size = 1;
static int own_rank = 0;
static enum sender_state senders[JOB_MAX_RANKS];

void messages_start(int size, int rank) {
  world_size = size;
  own_rank = rank;
}

void messages_add(arrived_message* message) {
  message->next = NULL;
  AcquireSRWLockExclusive(&lock);
  if (last != NULL) {
    last->next = message;
  } else {
    first = message;
  }
  last = message;
  ReleaseSRWLockExclusive(&lock);
  WakeAllConditionVariable(&changed);
}

void messages_sender_ended(int source, int finalized) {
  if (source < 0 || source >= JOB_MAX_RANKS) return;
  AcquireSRWLockExclusive(&lock);
  /* Only the first end counts, so a later report cannot turn a finalize into a loss. */
  if (senders[source] == sender_open) senders[source] = finalized ? sender_finalized : sender_lost;
  ReleaseSRWLockExclusive(&lock);
  WakeAllConditionVariable(&changed);
}

static void describe_end(int source, char* why, int why_size) {
  snprintf(why, (size_t)why_size, "rank %d %s", source,
           senders[source] == sender_lost ? "ended without MPI_Finalize" : "called MPI_Finalize");
}

int messages_sender_open(int source, char* why, int why_size) {
  AcquireSRWLockShared(&lock);
  int open = senders[source] == sender_open;
  if (!open) describe_end(source, why, why_size);
  ReleaseSRWLockShared(&lock);
  return open;
}

static int matches(const arrived_message* message, int source, int tag, MPI_Comm comm) {
  return message->comm == comm && (source == MPI_ANY_SOURCE || message->source == source) &&
         (tag == MPI_ANY_TAG || message->tag == tag);
}

/* Why nothing that matches can come any more, in why; 0 while it still can.
 * Called with the lock held. */
static int hopeless(int source, char* why, int why_size) {
  if (source != MPI_ANY_SOURCE) {
    /* A receive from this rank itself is never declared hopeless here. */
    if (source == own_rank || senders[source] == sender_open) return 0;
    describe_end(source, why, why_size);
    strncat(why, " before sending a message that matches", (size_t)why_size - strlen(why) - 1);
    return 1;
  }
  int open = 0;
  for (int rank = 0; rank < world_size; ++rank) {
    if (rank == own_rank) continue;
    /* One rank lost without finalizing ends an any-source receive at once, even while other ranks
       are still open. */
    if (senders[rank] == sender_lost) {
      snprintf(why, (size_t)why_size,
               "rank %d ended without MPI_Finalize: a receive from any source cannot complete",
               rank);
      return 1;
    }
    if (senders[rank] == sender_open) ++open;
  }
  /* In a world of one, an any-source receive is not given up; with three ranks where both others
     finalized, open is 0 and the receive fails. */
  if (open > 0 || world_size == 1) return 0;
  snprintf(why, (size_t)why_size,
           "every other rank called MPI_Finalize: a receive from any source cannot complete");
  return 1;
}

arrived_message* messages_take(int source, int tag, MPI_Comm comm, char* why, int why_size) {
  AcquireSRWLockExclusive(&lock);
  for (;;) {
    arrived_message* previous = NULL;
    /* Scanning from the head takes the earliest match, which keeps messages from one sender in
       their arrival order. */
    for (arrived_message* message = first; message != NULL; message = message->next) {
      if (matches(message, source, tag, comm)) {
        if (previous != NULL) {
          previous->next = message->next;
        } else {
          first = message->next;
        }
        /* Removing the tail moves last back to the previous message, or to NULL when the queue
           empties. */
        if (last == message) last = previous;
        ReleaseSRWLockExclusive(&lock);
        return message;
      }
      previous = message;
    }
    if (hopeless(source, why, why_size)) {
      ReleaseSRWLockExclusive(&lock);
      return NULL;
    }
    /* The lock is released while sleeping and held again on waking, before the next rescan. */
    SleepConditionVariableSRW(&changed, &lock, INFINITE, 0);
  }
}

void messages_free(arrived_message* message) {
  if (message == NULL) return;
  free(message->data);
  free(message);
}
