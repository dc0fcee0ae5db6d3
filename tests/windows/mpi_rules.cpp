// Holds the tests' MPI to the rules the program relies on, through the
// build's mpi.h, one case per run (wine_cases.py names the cases and what each
// must end with):
//   messages              (2 ranks) matching by tag and communicator, no
//                         overtaking, a send buffer reused at once, the
//                         status and MPI_Get_count; prints "messages kept
//                         the rules" and ends with 0, else names the fault
//                         and ends with 1
//   truncated             (2 ranks) a message longer than the receive's buffer
//   abort                 (2 ranks) rank 1 calls MPI_Abort with code 7 while rank 0
//                         waits for it: the whole job ends, with status 7
//   unknown_communicator  a communicator handle that MS-MPI does not have
//   null_communicator     MPI_COMM_NULL
//   unknown_datatype      a datatype handle that MS-MPI does not have
//   status_ignored        MPI_Get_count of MPI_STATUS_IGNORE
// Each of the others must end in the MPI's error: status 3.
#include <mpi.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

int faults = 0;

void expect(bool holds, const char* what) {
  if (!holds) {
    std::printf("fault: %s\n", what);
    ++faults;
  }
}

constexpr int worker = 1;

// Rank 1 sends, in this order: {1,2,3} tagged 7, {4,5,6} tagged 8 from the
// same buffer, overwritten as soon as the send returns, and "abc" tagged 7.
// Rank 0 receives tag 8 first, then any tag, then tag 7 from any source;
// and a message of its own on MPI_COMM_SELF.
void messages(int rank) {
  if (rank == worker) {
    int values[3] = {1, 2, 3};
    MPI_Send(values, 3, MPI_INT, 0, 7, MPI_COMM_WORLD);
    for (int& value : values) value += 3;
    MPI_Send(values, 3, MPI_INT, 0, 8, MPI_COMM_WORLD);
    std::memset(values, 0, sizeof values);
    MPI_Send("abc", 3, MPI_CHAR, 0, 7, MPI_COMM_WORLD);
    return;
  }
  int values[4] = {};
  MPI_Status status;
  int count = 0;
  MPI_Recv(values, 4, MPI_INT, worker, 8, MPI_COMM_WORLD, &status);
  MPI_Get_count(&status, MPI_INT, &count);
  expect(values[0] == 4 && values[1] == 5 && values[2] == 6, "tag 8 matched the second message");
  expect(count == 3 && status.MPI_SOURCE == worker && status.MPI_TAG == 8,
         "the status of the second message");
  MPI_Recv(values, 4, MPI_INT, worker, MPI_ANY_TAG, MPI_COMM_WORLD, &status);
  MPI_Get_count(&status, MPI_INT, &count);
  expect(values[0] == 1 && values[1] == 2 && values[2] == 3 && count == 3 && status.MPI_TAG == 7,
         "any tag matched the first message sent");
  char text[8] = {};
  MPI_Recv(text, 8, MPI_CHAR, MPI_ANY_SOURCE, 7, MPI_COMM_WORLD, &status);
  MPI_Get_count(&status, MPI_CHAR, &count);
  expect(std::string(text) == "abc" && count == 3 && status.MPI_SOURCE == worker,
         "the third message from any source");
  MPI_Get_count(&status, MPI_INT, &count);
  expect(count == MPI_UNDEFINED, "3 bytes are no whole number of ints");

  double own = 2.5, back = 0.0;
  MPI_Send(&own, 1, MPI_DOUBLE, 0, 1, MPI_COMM_SELF);
  MPI_Recv(&back, 1, MPI_DOUBLE, 0, 1, MPI_COMM_SELF, MPI_STATUS_IGNORE);
  expect(back == 2.5, "a message to oneself on MPI_COMM_SELF");
  if (faults == 0) std::printf("messages kept the rules\n");
}

void truncated(int rank) {
  int values[3] = {1, 2, 3};
  if (rank == worker) {
    MPI_Send(values, 3, MPI_INT, 0, 0, MPI_COMM_WORLD);
  } else {
    MPI_Recv(values, 2, MPI_INT, worker, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int provided = 0, rank = 0, size = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  const std::string name = argc > 1 ? argv[1] : "";
  if (name == "messages") {
    messages(rank);
  } else if (name == "truncated") {
    truncated(rank);
  } else if (name == "abort") {
    if (rank == worker) MPI_Abort(MPI_COMM_WORLD, 7);
    int value = 0;
    MPI_Recv(&value, 1, MPI_INT, worker, 0, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  } else if (name == "unknown_communicator") {
    MPI_Comm_size(static_cast<MPI_Comm>(0x44000002), &size);
  } else if (name == "null_communicator") {
    MPI_Comm_size(MPI_COMM_NULL, &size);
  } else if (name == "unknown_datatype") {
    double value = 1.0;
    MPI_Send(&value, 1, static_cast<MPI_Datatype>(0x4c00080c), 0, 0, MPI_COMM_SELF);
  } else if (name == "status_ignored") {
    int count = 0;
    MPI_Get_count(MPI_STATUS_IGNORE, MPI_INT, &count);
  } else {
    std::printf("no case %s\n", name.c_str());
    faults = 1;
  }
  MPI_Finalize();
  return faults == 0 ? 0 : 1;
}
