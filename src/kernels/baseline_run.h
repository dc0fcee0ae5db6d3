#pragma once

#include <ostream>

#include "kernels/kernel_texts.h"
#include "kernels/measurement.h"

namespace vellastron {

// The root's own figures for each kernel, in the order of kernel_texts; the
// rates are the reference of the cluster phases.
extern double baseline_spent[phase_count];
extern double baseline_rate[phase_count];

// One channel's lines of a kernel's measurement in the baseline report.
void write_measurement_lines(std::ostream& channel, const KernelTexts& texts,
                             const Measurement& measurement);

// Times the three kernels once on this process and writes the baseline
// report to both channels.
void run_baseline(std::ostream& console, std::ostream& file);

}  // namespace vellastron
