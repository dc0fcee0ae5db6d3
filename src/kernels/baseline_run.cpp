/*
 * Measures each registry kernel once on this process, in registry order, and writes the report
 * around each run. Each kernel's seconds and rate are kept at the same index as its cluster phase.
 */
#include "kernels/baseline_run.h"

#include "kernels/baseline_report.h"
#include "kernels/measurement.h"

namespace vellastron {

double baseline_spent[phase_count] = {};
double baseline_rate[phase_count] = {};

void run_baseline(std::ostream& console, std::ostream& file) {
  for (int index = 0; index < phase_count; ++index) {
    const KernelEntry& entry = kernel_registry[index];
    write_opening_lines(console, file, entry);
    Measurement measurement = measure(*entry.kernel);
    baseline_spent[index] = measurement.seconds_spent;
    baseline_rate[index] = measurement.rate;
    write_measurement_lines(console, file, entry, measurement);
  }
}

}  // namespace vellastron
