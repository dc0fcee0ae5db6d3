#include "cluster/result_exchange.h"

namespace vellastron {

// No MPI call's return code is examined, here or anywhere: no error handler
// is installed, so the library's default one aborts the whole job on any
// error before a call could return one. Checks would never run.

namespace {
constexpr int result_tag = 0;
}  // namespace

void send_phase_results(const Kernel& kernel, const SendBuffers& buffers, int world_rank,
                        int world_size, const char* processor_name, int processor_name_length) {
  RankTable& table = buffers.table;
  Measurement measurement = measure(kernel, [&table, &buffers, world_rank](double start_time) {
    table.start_time[world_rank] = start_time;
    buffers.rank_ids[world_rank] = world_rank;
  });
  table.seconds_spent[world_rank] = measurement.seconds_spent;
  table.rate[world_rank] = measurement.rate;

  // The whole tables travel, every entry but the sender's own being 0.
  MPI_Send(table.rate, world_size, MPI_DOUBLE, root_rank, result_tag, MPI_COMM_WORLD);
  MPI_Send(table.seconds_spent, world_size, MPI_DOUBLE, root_rank, result_tag, MPI_COMM_WORLD);
  MPI_Send(processor_name, processor_name_length, MPI_CHAR, root_rank, result_tag, MPI_COMM_WORLD);
  MPI_Send(buffers.rank_ids, world_size, MPI_INT, root_rank, result_tag, MPI_COMM_WORLD);
}

void receive_worker_results(const ReceiveBuffers& buffers, int worker, int world_size) {
  ReceiveTable& table = buffers.table;
  MPI_Recv(table.rate, world_size, MPI_DOUBLE, worker, result_tag, MPI_COMM_WORLD, &buffers.status);
  MPI_Recv(table.seconds_spent, world_size, MPI_DOUBLE, worker, result_tag, MPI_COMM_WORLD,
           &buffers.status);
  MPI_Recv(buffers.name_buffer, MPI_MAX_PROCESSOR_NAME, MPI_CHAR, worker, result_tag,
           MPI_COMM_WORLD, &buffers.status);
  int name_length = 0;
  MPI_Get_count(&buffers.status, MPI_CHAR, &name_length);
  MPI_Recv(buffers.rank_ids, world_size, MPI_INT, worker, result_tag, MPI_COMM_WORLD,
           &buffers.status);
  // Exactly the characters received: a shorter name never shows the tail of
  // a longer one received before it.
  buffers.names.name[worker].assign(buffers.name_buffer, static_cast<std::size_t>(name_length));
}

}  // namespace vellastron
