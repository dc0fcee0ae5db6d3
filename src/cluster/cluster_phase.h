#pragma once

#include <ostream>
#include <string>

#include "cluster/rank_tables.h"
#include "kernels/kernel_texts.h"

namespace vellastron {

struct PhaseSums {
  double total_rate;
  double improvement;
  double average_rate;
};
// Per phase, in the order of kernel_texts.
extern PhaseSums phase_sums[phase_count];

void write_phase_header(std::ostream& console, std::ostream& file, const KernelTexts& texts);
void write_worker_lines(std::ostream& console, std::ostream& file, const KernelTexts& texts,
                        int rank, const std::string& name, double seconds_spent, double rate);
void write_phase_summary(std::ostream& console, std::ostream& file, const KernelTexts& texts,
                         const PhaseSums& sums);

// Root side of one phase: header, then each worker in rank order received
// into the phase's buffers and written at once, then the summary, kept in
// sums, against the root's own baseline rate of the phase's kernel.
void report_cluster_phase(const KernelTexts& texts, const ReceiveBuffers& buffers, PhaseSums& sums,
                          int world_size, double baseline_rate, std::ostream& console,
                          std::ostream& file);

}  // namespace vellastron
