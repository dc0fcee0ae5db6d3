/* Microsoft MPI's published interface for x64, as far as the program uses it,
 * written out here as numbers rather than taken from the mpi.h the program is
 * built with: every handle the program passes is checked against these, so
 * that a value declared wrongly there is an unknown handle at run time, as it
 * would be under MS-MPI itself. */
#ifndef VELLASTRON_TEST_PUBLISHED_INTERFACE_H
#define VELLASTRON_TEST_PUBLISHED_INTERFACE_H

#define published_comm_null 0x04000000
#define published_comm_world 0x44000000
#define published_comm_self 0x44000001

#define published_datatype_null 0x0c000000
#define published_char 0x4c000101
#define published_int 0x4c000405
#define published_long 0x4c000407
#define published_long_long_int 0x4c000809
#define published_double 0x4c00080b
#define published_byte 0x4c00010d
#define published_unsigned_long_long 0x4c000819
#define published_int64_t 0x4c000836
#define published_uint64_t 0x4c00083a

#define published_thread_multiple 3
#define published_max_processor_name 128
#define published_success 0
#define published_any_source (-2)
#define published_any_tag (-1)
#define published_proc_null (-1)
#define published_undefined (-32766)
#define published_status_ignore 1

/* MPI_Status: 20 bytes, two ints of the library's own (here the count in
 * bytes, then 0), then MPI_SOURCE, MPI_TAG and MPI_ERROR. */
#define published_status_size 20
#define published_status_count 0
#define published_status_internal 4
#define published_status_source 8
#define published_status_tag 12
#define published_status_error 16

#endif
