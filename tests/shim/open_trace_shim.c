/* Test-only library, preloaded into a test job's ranks (LD_PRELOAD): every
 * call that opens a file by name and whose name contains the word in
 * VELLASTRON_TEST_OPEN_WATCH is appended, one line per call, to the file
 * named by VELLASTRON_TEST_OPEN_LOG:
 *
 *   CALL EXCL|-    NAME      (EXCL when the call creates exclusively)
 *
 * so a test can see how often, and how, the results file was opened.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*open_function)(const char*, int, ...);
typedef int (*openat_function)(int, const char*, int, ...);
typedef FILE* (*fopen_function)(const char*, const char*);

static void note(const char* call, const char* name, int exclusive) {
  const char* watch = getenv("VELLASTRON_TEST_OPEN_WATCH");
  const char* log = getenv("VELLASTRON_TEST_OPEN_LOG");
  if (watch == NULL || log == NULL || name == NULL || strstr(name, watch) == NULL) return;
  static open_function real_open;
  if (real_open == NULL) real_open = (open_function)dlsym(RTLD_NEXT, "open");
  int descriptor = real_open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (descriptor < 0) return;
  char line[8192];
  int length = snprintf(line, sizeof line, "%s %s %s\n", call, exclusive ? "EXCL" : "-", name);
  if (length > 0 && (size_t)length < sizeof line && write(descriptor, line, (size_t)length) < 0) {
    /* the test sees the line missing */
  }
  close(descriptor);
}

static int exclusive(int flags) { return (flags & O_CREAT) && (flags & O_EXCL); }

static mode_t mode_argument(int flags, va_list arguments) {
  return (flags & (O_CREAT | O_TMPFILE)) ? (mode_t)va_arg(arguments, int) : 0;
}

#define TRACE_OPEN(function)                                         \
  int function(const char* name, int flags, ...) {                   \
    va_list arguments;                                               \
    va_start(arguments, flags);                                      \
    mode_t mode = mode_argument(flags, arguments);                   \
    va_end(arguments);                                               \
    note(#function, name, exclusive(flags));                         \
    open_function real = (open_function)dlsym(RTLD_NEXT, #function); \
    return real(name, flags, mode);                                  \
  }

#define TRACE_OPENAT(function)                                           \
  int function(int directory, const char* name, int flags, ...) {        \
    va_list arguments;                                                   \
    va_start(arguments, flags);                                          \
    mode_t mode = mode_argument(flags, arguments);                       \
    va_end(arguments);                                                   \
    note(#function, name, exclusive(flags));                             \
    openat_function real = (openat_function)dlsym(RTLD_NEXT, #function); \
    return real(directory, name, flags, mode);                           \
  }

#define TRACE_FOPEN(function)                                          \
  FILE* function(const char* name, const char* mode) {                 \
    note(#function, name, strchr(mode, 'x') != NULL);                  \
    fopen_function real = (fopen_function)dlsym(RTLD_NEXT, #function); \
    return real(name, mode);                                           \
  }

TRACE_OPEN(open)
TRACE_OPEN(open64)
TRACE_OPENAT(openat)
TRACE_OPENAT(openat64)
TRACE_FOPEN(fopen)
TRACE_FOPEN(fopen64)

int creat(const char* name, mode_t mode) { return open(name, O_WRONLY | O_CREAT | O_TRUNC, mode); }
int creat64(const char* name, mode_t mode) {
  return open64(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

/* The checked variants that fortified builds call. */
int __open_2(const char* name, int flags) { return open(name, flags); }
int __open64_2(const char* name, int flags) { return open64(name, flags); }
int __openat_2(int directory, const char* name, int flags) {
  return openat(directory, name, flags);
}
