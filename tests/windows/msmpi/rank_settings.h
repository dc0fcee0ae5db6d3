/* The per-rank settings of the test MPI's environment, read the same way by
 * every rank for itself and by rank 0 for its simulated workers:
 *   VELLASTRON_TEST_NAME_<rank>=TEXT    the processor name (read as Unicode,
 *                                       given in UTF-8)
 *   VELLASTRON_TEST_WTIME_<rank>=a,b,.. the successive MPI_Wtime readings */
#ifndef VELLASTRON_TEST_RANK_SETTINGS_H
#define VELLASTRON_TEST_RANK_SETTINGS_H

/* The setting prefix<rank>, read through the wide-character environment and
 * written into text in UTF-8 whatever the ANSI code page; NULL when unset. */
const char* rank_setting(const char* prefix, int rank, char* text, int size);

/* The next reading of a scripted clock, advancing *script; 0 when none is left. */
int next_reading(const char** script, double* reading);

/* Copies a processor name into name (MPI_MAX_PROCESSOR_NAME bytes), cut
 * before a whole UTF-8 character where it is too long; returns its length. */
int copy_name(const char* text, char* name);

#endif
