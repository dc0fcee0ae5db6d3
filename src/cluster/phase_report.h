#pragma once

#include <ostream>
#include <string>

#include "kernels/kernel_registry.h"

namespace vellastron {

// The figures of a phase's summary, from the workers' rates.
struct PhaseSums {
  double total_rate;
  double improvement;  // total_rate over the root's baseline rate of the kernel
  double average_rate;
};

// The report of one cluster phase, in the order written: the header, each
// worker's lines, the summary.
void write_phase_header_lines(std::ostream& console, std::ostream& file, const KernelEntry& entry);
void write_worker_lines(std::ostream& console, std::ostream& file, const KernelEntry& entry,
                        int rank, const std::string& name, double seconds_spent, double rate);
void write_phase_summary_lines(std::ostream& console, std::ostream& file, const KernelEntry& entry,
                               const PhaseSums& sums);

}  // namespace vellastron
