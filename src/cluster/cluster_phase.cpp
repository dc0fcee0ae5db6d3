#include "cluster/cluster_phase.h"

#include "cluster/result_exchange.h"
#include "kernels/report_line.h"

namespace vellastron {

PhaseSums phase_sums[phase_count] = {};

namespace {

const char* const average_text_console = "Among all nodes, the average per thread was: ";
const char* const average_text_file = "Among all nodes, the average per thread  was: ";

bool has_megabytes(const KernelTexts& texts) { return texts.megabytes_factor != 0.0; }

void write_megabytes_line(std::ostream& channel, const KernelTexts& texts, double rate) {
  channel << "Conventionally, it was: " << megabytes_per_second(rate, texts.megabytes_factor)
          << " MB/sec." << std::endl;
}

// One channel's lines of a worker.
void write_worker_block(std::ostream& channel, const char* seconds_text, const KernelTexts& texts,
                        int rank, const std::string& name, double seconds_spent, double rate) {
  channel << "Thread:" << rank << " @" << name << " " << seconds_text << seconds_spent << " Secs. "
          << std::endl;
  channel << "Thread:" << rank << " @" << name << " It was: " << millions_per_second(rate)
          << texts.rate_unit << std::endl;
  if (has_megabytes(texts)) write_megabytes_line(channel, texts, rate);
}

void write_total_block(std::ostream& channel, const KernelTexts& texts, double total_rate) {
  channel << std::endl;
  channel << texts.phase.total_text << millions_per_second(total_rate) << texts.rate_unit
          << std::endl;
  if (has_megabytes(texts)) {
    write_megabytes_line(channel, texts, total_rate);
    channel << std::endl;
  }
}

void write_average_block(std::ostream& channel, const char* average_text, const char* unit,
                         const KernelTexts& texts, double average_rate) {
  channel << std::endl;
  channel << average_text << millions_per_second(average_rate) << unit << std::endl;
  if (has_megabytes(texts)) write_megabytes_line(channel, texts, average_rate);
}

}  // namespace

void write_phase_header(std::ostream& console, std::ostream& file, const KernelTexts& texts) {
  if (texts.phase.opens_with_blank_line) write_line_to_both(console, file);
  write_line_to_both(console, file, "Multi-Thread Enabled:");
  write_line_to_both(console, file);
  write_line_to_both(console, file, texts.title);
}

void write_worker_lines(std::ostream& console, std::ostream& file, const KernelTexts& texts,
                        int rank, const std::string& name, double seconds_spent, double rate) {
  write_worker_block(console, texts.phase.seconds_text_console, texts, rank, name, seconds_spent,
                     rate);
  write_worker_block(file, texts.phase.seconds_text_file, texts, rank, name, seconds_spent, rate);
}

void write_phase_summary(std::ostream& console, std::ostream& file, const KernelTexts& texts,
                         const PhaseSums& sums) {
  write_total_block(console, texts, sums.total_rate);
  write_total_block(file, texts, sums.total_rate);
  write_line_to_both(console, file, "Multi-Thread Improvements: ", sums.improvement, " times.");
  write_average_block(console, average_text_console, texts.phase.average_unit_console, texts,
                      sums.average_rate);
  write_average_block(file, average_text_file, texts.phase.average_unit_file, texts,
                      sums.average_rate);
  if (texts.phase.ends_with_blank_line) write_line_to_both(console, file);
}

void report_cluster_phase(const KernelTexts& texts, const ReceiveBuffers& buffers, PhaseSums& sums,
                          int world_size, double baseline_rate, std::ostream& console,
                          std::ostream& file) {
  write_phase_header(console, file, texts);
  for (int worker = 1; worker < world_size; ++worker) {
    receive_worker_results(buffers, worker, world_size);
    sums.total_rate += buffers.table.rate[worker];
    write_worker_lines(console, file, texts, buffers.rank_ids[worker], buffers.names.name[worker],
                       buffers.table.seconds_spent[worker], buffers.table.rate[worker]);
  }
  sums.improvement = sums.total_rate / baseline_rate;
  sums.average_rate = sums.total_rate / static_cast<double>(world_size - 1);
  write_phase_summary(console, file, texts, sums);
}

}  // namespace vellastron
