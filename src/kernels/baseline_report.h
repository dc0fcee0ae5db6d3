#pragma once

#include <ostream>

#include "kernels/kernel_registry.h"
#include "kernels/measurement.h"

namespace vellastron {

// The baseline report of one kernel, in two steps around its measurement.

// What comes before the kernel is measured: its title where the title
// precedes the measurement, nothing otherwise.
void write_opening_lines(std::ostream& console, std::ostream& file, const KernelEntry& entry);
// One channel's lines of the measurement.
void write_measurement_block(std::ostream& channel, const KernelEntry& entry,
                             const Measurement& measurement);
// The measurement's block on each channel, then the blank lines that follow
// it.
void write_measurement_lines(std::ostream& console, std::ostream& file, const KernelEntry& entry,
                             const Measurement& measurement);

}  // namespace vellastron
