/* Microsoft MPI's C interface for x64, as far as this program uses it,
 * declared by the program itself from MS-MPI's published values: a Windows
 * build needs no MS-MPI SDK. Its handles are ints whose values are MS-MPI's
 * own; the functions are msmpi.dll's exports under their plain names, with
 * the one calling convention of x64. The import library comes from
 * msmpi.def beside this file. A build with MSMPI_INC and MSMPI_LIB64 set
 * uses the SDK's header and library instead, for the same sources. */
#ifndef VELLASTRON_MSMPI_MPI_H
#define VELLASTRON_MSMPI_MPI_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int MPI_Comm;
typedef int MPI_Datatype;
typedef int MPI_Op;
typedef int MPI_Request;
typedef int MPI_Info;
typedef int MPI_Errhandler;
typedef int MPI_Group;
typedef long long MPI_Aint;

#define MPI_COMM_NULL ((MPI_Comm)0x04000000)
#define MPI_COMM_WORLD ((MPI_Comm)0x44000000)
#define MPI_COMM_SELF ((MPI_Comm)0x44000001)

#define MPI_DATATYPE_NULL ((MPI_Datatype)0x0c000000)
#define MPI_CHAR ((MPI_Datatype)0x4c000101)
#define MPI_INT ((MPI_Datatype)0x4c000405)
#define MPI_LONG ((MPI_Datatype)0x4c000407)
#define MPI_LONG_LONG_INT ((MPI_Datatype)0x4c000809)
#define MPI_DOUBLE ((MPI_Datatype)0x4c00080b)
#define MPI_BYTE ((MPI_Datatype)0x4c00010d)
#define MPI_UNSIGNED_LONG_LONG ((MPI_Datatype)0x4c000819)
#define MPI_INT64_T ((MPI_Datatype)0x4c000836)
#define MPI_UINT64_T ((MPI_Datatype)0x4c00083a)

#define MPI_MAX ((MPI_Op)0x58000001)
#define MPI_MIN ((MPI_Op)0x58000002)
#define MPI_SUM ((MPI_Op)0x58000003)

#define MPI_THREAD_SINGLE 0
#define MPI_THREAD_FUNNELED 1
#define MPI_THREAD_SERIALIZED 2
#define MPI_THREAD_MULTIPLE 3

#define MPI_MAX_PROCESSOR_NAME 128
#define MPI_SUCCESS 0
#define MPI_ANY_SOURCE (-2)
#define MPI_ANY_TAG (-1)
#define MPI_PROC_NULL (-1)
#define MPI_UNDEFINED (-32766)

typedef struct MPI_Status {
  int internal[2];
  int MPI_SOURCE;
  int MPI_TAG;
  int MPI_ERROR;
} MPI_Status;

#define MPI_STATUS_IGNORE ((MPI_Status*)1)
#define MPI_IN_PLACE ((void*)-1)

/* Every function the program calls; msmpi.def lists the same names. */
int MPI_Init_thread(int* argc, char*** argv, int required, int* provided);
int MPI_Finalize(void);
int MPI_Abort(MPI_Comm comm, int errorcode);
int MPI_Comm_size(MPI_Comm comm, int* size);
int MPI_Comm_rank(MPI_Comm comm, int* rank);
int MPI_Get_processor_name(char* name, int* resultlen);
double MPI_Wtime(void);
int MPI_Send(const void* buf, int count, MPI_Datatype datatype, int dest, int tag, MPI_Comm comm);
int MPI_Recv(void* buf, int count, MPI_Datatype datatype, int source, int tag, MPI_Comm comm,
             MPI_Status* status);
int MPI_Get_count(const MPI_Status* status, MPI_Datatype datatype, int* count);

#ifdef __cplusplus
}
#endif

#endif
