/*
 * Writes one kernel's baseline report around its measurement. The title goes either to both
 * channels before timing or at the top of each channel's block. Then come the seconds, the
 * millions rate and the optional MB/sec line, with the blank lines that the entry's BaselineTexts
 * set inside and after the block.
 */
#include "kernels/baseline_report.h"

#include "kernels/report_channels.h"

namespace vellastron {

void write_opening_lines(std::ostream& console, std::ostream& file, const KernelEntry& entry) {
  if (entry.baseline.title_before_measurement) write_line_to_both(console, file, entry.title);
}

void write_measurement_block(std::ostream& channel, const KernelEntry& entry,
                             const Measurement& measurement) {
  // Exactly one of this line and write_opening_lines prints the title, chosen by the same flag.
  if (!entry.baseline.title_before_measurement) channel << entry.title << std::endl;
  channel << "The system spent: " << measurement.seconds_spent << " Secs. " << std::endl;
  channel << "It was: " << millions_per_second(measurement.rate) << entry.rate_unit << std::endl;
  if (entry.megabytes_factor != 0.0) {
    channel << "Conventionally, it was: "
            << megabytes_per_second(measurement.rate, entry.megabytes_factor) << " MB/sec."
            << std::endl;
  }
  // These blank lines end each channel's block, so the console's come before any file output.
  for (int blank = 0; blank < entry.baseline.blank_lines_in_block; ++blank) channel << std::endl;
}

void write_measurement_lines(std::ostream& console, std::ostream& file, const KernelEntry& entry,
                             const Measurement& measurement) {
  write_measurement_block(console, entry, measurement);
  write_measurement_block(file, entry, measurement);
  // These blank lines alternate, console then file, after both blocks are complete.
  for (int blank = 0; blank < entry.baseline.blank_lines_after_block; ++blank) {
    write_line_to_both(console, file);
  }
}

}  // namespace vellastron
