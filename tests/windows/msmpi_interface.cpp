// Prints the values and the layout that the build's mpi.h gives MS-MPI's
// interface, one "NAME VALUE" line each, for the interface check of
// wine_cases.py to compare with MS-MPI's published values.
#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <type_traits>

namespace {

void show(const char* name, long long value) { std::printf("%s %lld\n", name, value); }

template <typename Handle>
void show_handle_type(const char* name) {
  // 1 when the handle is an int, as MS-MPI's are.
  show(name, std::is_same<Handle, int>::value ? 1 : 0);
}

}  // namespace

#define SHOW(name) show(#name, static_cast<long long>(name))

int main() {
  show_handle_type<MPI_Comm>("MPI_Comm");
  show_handle_type<MPI_Datatype>("MPI_Datatype");
  show_handle_type<MPI_Op>("MPI_Op");
  show_handle_type<MPI_Request>("MPI_Request");
  show_handle_type<MPI_Info>("MPI_Info");
  show_handle_type<MPI_Errhandler>("MPI_Errhandler");
  show_handle_type<MPI_Group>("MPI_Group");
  show("sizeof(MPI_Aint)", sizeof(MPI_Aint));
  show("signed(MPI_Aint)", std::is_signed<MPI_Aint>::value ? 1 : 0);

  SHOW(MPI_COMM_NULL);
  SHOW(MPI_COMM_WORLD);
  SHOW(MPI_COMM_SELF);
  SHOW(MPI_DATATYPE_NULL);
  SHOW(MPI_CHAR);
  SHOW(MPI_INT);
  SHOW(MPI_LONG);
  SHOW(MPI_LONG_LONG_INT);
  SHOW(MPI_DOUBLE);
  SHOW(MPI_BYTE);
  SHOW(MPI_UNSIGNED_LONG_LONG);
  SHOW(MPI_INT64_T);
  SHOW(MPI_UINT64_T);
  SHOW(MPI_MAX);
  SHOW(MPI_MIN);
  SHOW(MPI_SUM);
  SHOW(MPI_THREAD_SINGLE);
  SHOW(MPI_THREAD_FUNNELED);
  SHOW(MPI_THREAD_SERIALIZED);
  SHOW(MPI_THREAD_MULTIPLE);
  SHOW(MPI_MAX_PROCESSOR_NAME);
  SHOW(MPI_SUCCESS);
  SHOW(MPI_ANY_SOURCE);
  SHOW(MPI_ANY_TAG);
  SHOW(MPI_PROC_NULL);
  SHOW(MPI_UNDEFINED);

  show("sizeof(MPI_Status)", sizeof(MPI_Status));
  show("offsetof(MPI_Status, MPI_SOURCE)", offsetof(MPI_Status, MPI_SOURCE));
  show("offsetof(MPI_Status, MPI_TAG)", offsetof(MPI_Status, MPI_TAG));
  show("offsetof(MPI_Status, MPI_ERROR)", offsetof(MPI_Status, MPI_ERROR));
  show("MPI_STATUS_IGNORE",
       static_cast<long long>(reinterpret_cast<std::intptr_t>(MPI_STATUS_IGNORE)));
  show("MPI_IN_PLACE", static_cast<long long>(reinterpret_cast<std::intptr_t>(MPI_IN_PLACE)));
  return 0;
}
