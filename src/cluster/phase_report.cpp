/*
 * Writes one cluster phase's report to the console and the results file in three steps: a header,
 * each worker's seconds, rate and optional MB/sec lines, then the total, improvement and average
 * blocks. Each block goes whole to the console first, then to the file. The entry's PhaseTexts
 * choose the blank lines at either end, the seconds text per channel and the average unit per
 * channel.
 */
#include "cluster/phase_report.h"

#include "kernels/report_channels.h"

namespace vellastron {

namespace {

// Kept apart so that each channel's average line is written with its own text.
const char* const average_text_console = "Among all nodes, the average per thread was: ";
const char* const average_text_file = "Among all nodes, the average per thread  was: ";

// An exact comparison, since the registry stores the factor as the literal 0.0 for a kernel with
// no MB/sec lines.
bool has_megabytes(const KernelEntry& entry) { return entry.megabytes_factor != 0.0; }

void write_megabytes_line(std::ostream& channel, const KernelEntry& entry, double rate) {
  // With a rate of 2,000,000 and a factor of 16, the figure is 32,000,000 / 1,048,576 =
  // 30.517578125.
  channel << "Conventionally, it was: " << megabytes_per_second(rate, entry.megabytes_factor)
          << " MB/sec." << std::endl;
}

// One channel's lines of a worker.
void write_worker_block(std::ostream& channel, const char* seconds_text, const KernelEntry& entry,
                        int rank, const std::string& name, double seconds_spent, double rate) {
  // The rank comes from the received rank table and the name from the phase's WorkerNames, both
  // chosen by the caller.
  channel << "Thread:" << rank << " @" << name << " " << seconds_text << seconds_spent << " Secs. "
          << std::endl;
  channel << "Thread:" << rank << " @" << name << " It was: " << millions_per_second(rate)
          << entry.rate_unit << std::endl;
  if (has_megabytes(entry)) write_megabytes_line(channel, entry, rate);
}

void write_total_block(std::ostream& channel, const KernelEntry& entry, double total_rate) {
  channel << std::endl;
  channel << entry.phase.total_text << millions_per_second(total_rate) << entry.rate_unit
          << std::endl;
  // Only where a MB/sec line is written does a blank line follow the total block.
  if (has_megabytes(entry)) {
    write_megabytes_line(channel, entry, total_rate);
    channel << std::endl;
  }
}

// The unit is passed per channel, unlike the worker and total lines, which both use
// entry.rate_unit.
void write_average_block(std::ostream& channel, const char* average_text, const char* unit,
                         const KernelEntry& entry, double average_rate) {
  channel << std::endl;
  channel << average_text << millions_per_second(average_rate) << unit << std::endl;
  if (has_megabytes(entry)) write_megabytes_line(channel, entry, average_rate);
}

}  // namespace

void write_phase_header_lines(std::ostream& console, std::ostream& file, const KernelEntry& entry) {
  if (entry.phase.opens_with_blank_line) write_line_to_both(console, file);
  write_line_to_both(console, file, "Multi-Thread Enabled:");
  write_line_to_both(console, file);
  write_line_to_both(console, file, entry.title);
}

void write_worker_lines(std::ostream& console, std::ostream& file, const KernelEntry& entry,
                        int rank, const std::string& name, double seconds_spent, double rate) {
  // The two blocks differ only in the seconds text; every other piece is shared.
  write_worker_block(console, entry.phase.seconds_text_console, entry, rank, name, seconds_spent,
                     rate);
  write_worker_block(file, entry.phase.seconds_text_file, entry, rank, name, seconds_spent, rate);
}

void write_phase_summary_lines(std::ostream& console, std::ostream& file, const KernelEntry& entry,
                               const PhaseSums& sums) {
  write_total_block(console, entry, sums.total_rate);
  write_total_block(file, entry, sums.total_rate);
  // The improvement sits in one shared line between the total blocks and the average blocks.
  write_line_to_both(console, file, "Multi-Thread Improvements: ", sums.improvement, " times.");
  write_average_block(console, average_text_console, entry.phase.average_unit_console, entry,
                      sums.average_rate);
  write_average_block(file, average_text_file, entry.phase.average_unit_file, entry,
                      sums.average_rate);
  if (entry.phase.ends_with_blank_line) write_line_to_both(console, file);
}

}  // namespace vellastron
