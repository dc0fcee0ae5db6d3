#include "kernels/baseline_run.h"

#include "kernels/report_line.h"

namespace vellastron {

double baseline_spent[phase_count] = {};
double baseline_rate[phase_count] = {};

void write_measurement_lines(std::ostream& channel, const KernelTexts& texts,
                             const Measurement& measurement) {
  if (!texts.baseline.title_before_measurement) channel << texts.title << std::endl;
  channel << "The system spent: " << measurement.seconds_spent << " Secs. " << std::endl;
  channel << "It was: " << millions_per_second(measurement.rate) << texts.rate_unit << std::endl;
  if (texts.megabytes_factor != 0.0) {
    channel << "Conventionally, it was: "
            << megabytes_per_second(measurement.rate, texts.megabytes_factor) << " MB/sec."
            << std::endl;
  }
  for (int blank = 0; blank < texts.baseline.blank_lines_in_block; ++blank) channel << std::endl;
}

void run_baseline(std::ostream& console, std::ostream& file) {
  for (int index = 0; index < phase_count; ++index) {
    const KernelTexts& texts = kernel_texts[index];
    if (texts.baseline.title_before_measurement) write_line_to_both(console, file, texts.title);
    Measurement measurement = measure(*texts.kernel);
    baseline_spent[index] = measurement.seconds_spent;
    baseline_rate[index] = measurement.rate;
    write_measurement_lines(console, texts, measurement);
    write_measurement_lines(file, texts, measurement);
    for (int blank = 0; blank < texts.baseline.blank_lines_after_block; ++blank) {
      write_line_to_both(console, file);
    }
  }
}

}  // namespace vellastron
