/*
 * Reads rank settings from the environment: rank_setting fetches one as UTF-8, next_reading walks
 * a comma-separated clock script, and copy_name fits a name into the processor-name buffer.
 */
#include "rank_settings.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#include "mpi.h"

const char* rank_setting(const char* prefix, int rank, char* text, int size) {
  char narrow_name[96];
  wchar_t name[96];
  wchar_t value[4096];
  snprintf(narrow_name, sizeof narrow_name, "%s%d", prefix, rank);
  MultiByteToWideChar(CP_UTF8, 0, narrow_name, -1, name, (int)(sizeof name / sizeof name[0]));
  DWORD length = GetEnvironmentVariableW(name, value, sizeof value / sizeof value[0]);
  /* A length at or above the buffer's count is the size the value needs, so a value over 4095
     characters counts as unset. */
  if (length == 0 || length >= sizeof value / sizeof value[0]) return NULL;
  if (WideCharToMultiByte(CP_UTF8, 0, value, -1, text, size, NULL, NULL) == 0) return NULL;
  return text;
}

int next_reading(const char** script, double* reading) {
  if (*script == NULL || **script == '\0') return 0;
  char* end = NULL;
  *reading = strtod(*script, &end);
  *script = (*end == ',') ? end + 1 : end;
  return 1;
}

int copy_name(const char* text, char* name) {
  size_t length = strlen(text);
  /* When the name is cut at 127 bytes, it steps back past UTF-8 continuation bytes so that no
     character is split. */
  if (length > MPI_MAX_PROCESSOR_NAME - 1) {
    length = MPI_MAX_PROCESSOR_NAME - 1;
    while (length > 0 && (text[length] & 0xC0) == 0x80) --length;
  }
  memcpy(name, text, length);
  name[length] = '\0';
  return (int)length;
}
