#pragma once

#include "cluster/rank_tables.h"
#include "kernels/measurement.h"

namespace vellastron {

// Worker side of one phase: times the kernel, records the figures at the
// worker's own index of the phase's buffers and sends the root its four
// messages (rates, seconds, processor name, ranks), each a blocking send to
// rank 0, tag 0.
void send_phase_results(const Kernel& kernel, const SendBuffers& buffers, int world_rank,
                        int world_size, const char* processor_name, int processor_name_length);

// Root side for one worker: the four receives from it, in the order sent,
// into the phase's buffers, and the worker's name stored in the phase's
// WorkerNames.
void receive_worker_results(const ReceiveBuffers& buffers, int worker, int world_size);

}  // namespace vellastron
