/*
 * Writes one line per traced call to a per-rank file in the folder named by the environment,
 * counting each call name in a fixed table; trace_start must run first, or trace_call does
 * nothing.
 */
#include "trace.h"

#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

static HANDLE trace = INVALID_HANDLE_VALUE;

static struct {
  const char* call;
  long count;
} counts[32];

void trace_start(int rank) {
  wchar_t path[MAX_PATH];
  DWORD length = GetEnvironmentVariableW(L"VELLASTRON_TEST_TRACE", path, MAX_PATH);
  /* Leaves room for the appended file name; a 300-character folder fails this check, and tracing
     stays off. */
  if (length == 0 || length >= MAX_PATH - 24) return;
  _snwprintf(path + length, MAX_PATH - length, L"\\rank-%d.txt", rank);
  path[MAX_PATH - 1] = L'\0';
  trace = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, NULL, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, NULL);
}

void trace_call(const char* call) {
  if (trace == INVALID_HANDLE_VALUE) return;
  long count = 0;
  for (size_t i = 0; i < sizeof counts / sizeof counts[0]; ++i) {
    /* The first empty slot claims a new name; once all 32 slots hold other names, count stays 0. */
    if (counts[i].call == NULL) counts[i].call = call;
    if (strcmp(counts[i].call, call) == 0) {
      count = ++counts[i].count;
      break;
    }
  }
  char line[96];
  int length = snprintf(line, sizeof line, "%s %ld\n", call, count);
  DWORD written = 0;
  if (length > 0) WriteFile(trace, line, (DWORD)length, &written, NULL);
}
