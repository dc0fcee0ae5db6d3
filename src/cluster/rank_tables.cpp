/*
 * Holds each phase's send, receive and name tables and the buffers shared by the three phases, and
 * hands out reference bundles to them by phase index.
 */
#include "cluster/rank_tables.h"

namespace vellastron {

RankTable rank_tables[phase_count] = {};
ReceiveTable receive_tables[phase_count] = {};
WorkerNames worker_names[phase_count];
int rank_ids[max_ranks] = {};
int received_rank_ids[max_ranks] = {};
char name_buffer[MPI_MAX_PROCESSOR_NAME] = {};
MPI_Status receive_status;

SendBuffers send_buffers(int phase) { return SendBuffers{rank_tables[phase], rank_ids}; }

ReceiveBuffers receive_buffers(int phase) {
  return ReceiveBuffers{receive_tables[phase], worker_names[phase], received_rank_ids, name_buffer,
                        receive_status};
}

}  // namespace vellastron
