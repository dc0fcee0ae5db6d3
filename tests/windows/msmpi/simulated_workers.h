/* Workers that rank 0 of a world of one real process answers for, where real
 * processes cannot be had: thousands of ranks, or exact reports.
 *   VELLASTRON_TEST_SIMULATED_SIZE=N   ranks 1 to N-1 are simulated workers
 * A simulated worker sends, per cluster phase, the four messages of a real
 * one, with tag 0 on MPI_COMM_WORLD: its rate table, its seconds table, its
 * processor name and its rank table, each holding its own entry only. Its
 * phase p is timed by readings 2p and 2p+1 of its scripted clock
 * (VELLASTRON_TEST_WTIME_<rank>), or else takes 0.25 * (p + 1) + 0.000001 *
 * rank seconds; its name is VELLASTRON_TEST_NAME_<rank>, or else
 * "simulated-node-<rank>". */
#ifndef VELLASTRON_TEST_SIMULATED_WORKERS_H
#define VELLASTRON_TEST_SIMULATED_WORKERS_H

#include "messages.h"

/* The size of the simulated world, 1 when there is none. */
int simulated_size(void);

/* The next message that simulated worker source (1 to size - 1) sends; the
 * caller frees it with messages_free. */
arrived_message* simulated_message(int source);

#endif
