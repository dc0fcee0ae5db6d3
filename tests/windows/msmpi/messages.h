/* The messages that have reached this rank and are not received yet, in the
 * order they arrived, and what is known of each rank that sends them: the
 * links' readers add, MPI_Recv takes. A receive takes the earliest message
 * that matches its source, tag and communicator, so that two messages of one
 * sender are received in the order they were sent. */
#ifndef VELLASTRON_TEST_MESSAGES_H
#define VELLASTRON_TEST_MESSAGES_H

#include "mpi.h"

typedef struct arrived_message {
  int source;
  MPI_Comm comm;
  MPI_Datatype datatype;
  int tag;
  int bytes;
  char* data; /* malloc'd, bytes long */
  struct arrived_message* next;
} arrived_message;

/* Before any other call: a world of size ranks, this one being rank. */
void messages_start(int size, int rank);

/* Adds a message, whose ownership passes to the queue. */
void messages_add(arrived_message* message);

/* No more messages will come from source: it said goodbye in MPI_Finalize
 * (finalized 1) or its link was lost (0): the rank died. */
void messages_sender_ended(int source, int finalized);

/* 1 while source may still send: it has neither said goodbye nor died; in
 * why, the reason when it may not. */
int messages_sender_open(int source, char* why, int why_size);

/* Waits for the earliest message that matches (source or MPI_ANY_SOURCE, tag
 * or MPI_ANY_TAG, comm) and takes it out of the queue; the caller frees it
 * with messages_free. Returns NULL, with the reason in why, once no message
 * that matches can come any more: its sender has ended, or for
 * MPI_ANY_SOURCE, any sender has died or every other one has ended. */
arrived_message* messages_take(int source, int tag, MPI_Comm comm, char* why, int why_size);

void messages_free(arrived_message* message);

#endif
