#pragma once

#include <ostream>

#include "cluster/phase_report.h"
#include "cluster/rank_tables.h"
#include "kernels/kernel_registry.h"

namespace vellastron {

// Per phase, in the order of kernel_registry.
extern PhaseSums phase_sums[phase_count];

// Root side of one phase: header, then each worker in rank order received
// into the phase's buffers and written at once, then the summary, kept in
// sums, against the root's own baseline rate of the phase's kernel.
void report_cluster_phase(const KernelEntry& entry, const ReceiveBuffers& buffers, PhaseSums& sums,
                          int world_size, double baseline_rate, std::ostream& console,
                          std::ostream& file);

}  // namespace vellastron
