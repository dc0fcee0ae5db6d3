#include "run/run_sequence.h"

#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cluster/cluster_phase.h"
#include "cluster/rank_tables.h"
#include "cluster/result_exchange.h"
#include "kernels/baseline_run.h"
#include "kernels/kernel_registry.h"
#include "kernels/measurement.h"
#include "run/process_state.h"
#include "run/report_blocks.h"
#include "run/results_file.h"

namespace vellastron {

namespace {

// A refused job measured nothing: a batch system must not record it as a success.
constexpr int refused_status = 1;
constexpr int unsaved_results_status = 1;
constexpr int lost_console_status = 1;

// Like every MPI call of the program, these return codes go unexamined: the
// library's default error handler aborts the job first (see result_exchange.cpp).
void start_up(int* argc, char*** argv) {
  MPI_Init_thread(argc, argv, MPI_THREAD_MULTIPLE, &thread_level_provided);
  MPI_Comm_size(MPI_COMM_WORLD, &world_size);
  MPI_Comm_rank(MPI_COMM_WORLD, &world_rank);
  MPI_Get_processor_name(processor_name, &processor_name_length);
}

// Returns true when the process may run; otherwise it has written its refusal.
bool admitted() {
  if (thread_level_provided != MPI_THREAD_MULTIPLE) {
    std::cout << thread_level_refusal_text << std::flush;
    return false;
  }
  if (world_size > max_ranks) {
    if (world_rank == root_rank) write_process_count_refusal_block(std::cout);
    return false;
  }
  return true;
}

[[noreturn]] void abort_out_of_memory(const KernelOutOfMemory& failure) {
  // The whole line in one write, from a buffer on the stack (the heap is
  // what ran out): standard error is unbuffered, and the launcher tears the
  // job down on the abort, so a line written piece by piece can reach the
  // user cut short.
  char line[2 * MPI_MAX_PROCESSOR_NAME + 128];
  int length =
      std::snprintf(line, sizeof line, "vellastron-memory: rank %d (%s): out of memory in %s\n",
                    world_rank, processor_name, failure.kernel_name());
  if (length > 0) {
    std::cerr.write(line, std::min<std::streamsize>(length, sizeof line - 1));
    std::cerr.flush();
  }
  MPI_Abort(MPI_COMM_WORLD, 1);
  std::exit(1);
}

// Returns false when the results file was not saved whole.
bool run_root() {
  write_banner_block();
  run_baseline(std::cout, results_file);
  if (world_size > 1) {
    for (int phase = 0; phase < phase_count; ++phase) {
      report_cluster_phase(kernel_registry[phase], receive_buffers(phase), phase_sums[phase],
                           world_size, baseline_rate[phase], std::cout, results_file);
    }
  }
  return write_closing_block();
}

// The console is the report's first copy: one that could not be written (a
// full disk, a closed descriptor) must not end as a success, and without
// mpirun nothing else would notice. The results file is kept either way.
bool console_written() {
  std::cout.flush();
  if (std::cout) return true;
  std::cerr << "vellastron-memory: the report could not be written to standard output" << std::endl;
  return false;
}

void run_worker() {
  for (int phase = 0; phase < phase_count; ++phase) {
    send_phase_results(*kernel_registry[phase].kernel, send_buffers(phase), world_rank, world_size,
                       processor_name, processor_name_length);
  }
}

}  // namespace

int run_memory_benchmark(int* argc, char*** argv) {
  start_up(argc, argv);
  if (!admitted()) {
    MPI_Finalize();
    return refused_status;
  }

  int status = 0;
  try {
    if (world_rank == root_rank) {
      if (!run_root()) status = unsaved_results_status;
      if (!console_written()) status = lost_console_status;
    } else {
      run_worker();
    }
  } catch (const KernelOutOfMemory& failure) {
    abort_out_of_memory(failure);
  }

  MPI_Finalize();
  return status;
}

}  // namespace vellastron
