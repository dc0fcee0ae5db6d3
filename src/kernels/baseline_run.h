#pragma once

#include <ostream>

#include "kernels/kernel_registry.h"

namespace vellastron {

// The root's own figures for each kernel, in the order of kernel_registry:
// its seconds, kept with the run's state, and its rate, the reference of the
// cluster phases.
extern double baseline_spent[phase_count];
extern double baseline_rate[phase_count];

// Times the three kernels once on this process and writes the baseline
// report to both channels.
void run_baseline(std::ostream& console, std::ostream& file);

}  // namespace vellastron
