/* The calls' trace, for tests that act at a given point of a rank's run:
 * with VELLASTRON_TEST_TRACE=FOLDER, rank R writes FOLDER\rank-R.txt, one
 * line per MPI call it makes, "CALL N" (N the count of that call in the rank
 * so far), each line in one write. A file of its own per rank also tells
 * which process is which rank: the one that holds that file open. */
#ifndef VELLASTRON_TEST_TRACE_H
#define VELLASTRON_TEST_TRACE_H

/* Opens the trace, if one is asked for, for the calls of rank. */
void trace_start(int rank);

/* Records one call, named by a string literal. */
void trace_call(const char* call);

#endif
