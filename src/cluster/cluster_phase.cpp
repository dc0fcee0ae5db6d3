/*
 * Root side of one cluster phase: writes the header, receives each worker from rank 1 up and
 * writes its lines at once, adds its rate to the sums, then derives improvement and average and
 * writes the summary.
 */
#include "cluster/cluster_phase.h"

#include "cluster/result_exchange.h"

namespace vellastron {

PhaseSums phase_sums[phase_count] = {};

void report_cluster_phase(const KernelEntry& entry, const ReceiveBuffers& buffers, PhaseSums& sums,
                          int world_size, double baseline_rate, std::ostream& console,
                          std::ostream& file) {
  write_phase_header_lines(console, file, entry);
  for (int worker = 1; worker < world_size; ++worker) {
    receive_worker_results(buffers, worker, world_size);
    sums.total_rate += buffers.table.rate[worker];
    write_worker_lines(console, file, entry, buffers.rank_ids[worker], buffers.names.name[worker],
                       buffers.table.seconds_spent[worker], buffers.table.rate[worker]);
  }
  sums.improvement = sums.total_rate / baseline_rate;
  // Ranks 1 to world_size-1 are the workers: with 5 ranks and a total of 8.0, the average is 8.0 /
  // 4 = 2.0.
  sums.average_rate = sums.total_rate / static_cast<double>(world_size - 1);
  write_phase_summary_lines(console, file, entry, sums);
}

}  // namespace vellastron
