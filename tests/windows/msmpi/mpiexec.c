/* The Windows tests' mpiexec: starts a job of N real processes of the
 * program, the ranks of the test MPI, which meet through this launcher on a
 * loopback port (job_protocol.h) and then talk to each other directly. It
 * takes the options that the project's launcher gives MS-MPI's mpiexec, in
 * their - or / form:
 *   -n N, -np N      the job's processes, 1 to 256 (default 1)
 *   -timeout SECONDS ends the job after that time: a message on standard
 *                    error and exit status 1
 *   -wdir FOLDER     the processes' working folder
 *   -env NAME VALUE  an environment variable of every process
 * Rank 0 reads this launcher's standard input, the others none; all of them
 * write to its standard output and error. Where the environment scripts a
 * world (VELLASTRON_TEST_SIMULATED_SIZE or VELLASTRON_TEST_WORLD_SIZE), the
 * program runs once, as that world's rank 0, whatever -n says.
 *
 * A rank that calls MPI_Abort, or fails in an MPI call, ends the job: the
 * other ranks are ended at once. A rank that ends without MPI_Finalize (it
 * died, or returned early) is named on standard error; the others go on,
 * and those that wait for a message from it get an MPI error, which ends the
 * job. One that ends so before every rank has joined ends the job at once.
 * The exit status is the first failure's: the code given to MPI_Abort, the
 * status of the rank that failed, or 1 where that rank ended with 0; else
 * the first non-zero status of a rank; 0 when every rank finalized and
 * ended with 0. A wrong command line gives 2; a job that could not start, 1. */
#define _CRT_RAND_S
/* A control connection per rank. */
#define FD_SETSIZE 256

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
/* Winsock's header, which must come before windows.h, includes it. */
#include <winsock2.h>

#include "job_protocol.h"
#include "job_sockets.h"

static int usage(const char* reason) {
  fprintf(stderr, "test mpiexec: %s\n", reason);
  return 2;
}

static int is_option(const wchar_t* argument, const wchar_t* name) {
  return (argument[0] == L'-' || argument[0] == L'/') && _wcsicmp(argument + 1, name) == 0;
}

/* Appends an argument to a command line, quoted as the C runtime reads it. */
static void append_argument(wchar_t* line, size_t size, const wchar_t* argument) {
  size_t at = wcslen(line);
  if (at > 0 && at + 1 < size) line[at++] = L' ';
  if (at + 1 < size) line[at++] = L'"';
  for (const wchar_t* c = argument; *c != L'\0' && at + 3 < size; ++c) {
    size_t backslashes = 0;
    while (*c == L'\\') {
      ++backslashes;
      ++c;
    }
    /* Backslashes before a quote, or before the closing quote, are doubled. */
    if (*c == L'"' || *c == L'\0') backslashes *= 2;
    while (backslashes-- > 0 && at + 3 < size) line[at++] = L'\\';
    if (*c == L'\0') break;
    if (*c == L'"') line[at++] = L'\\';
    line[at++] = *c;
  }
  if (at + 1 < size) line[at++] = L'"';
  line[at] = L'\0';
}

/* --- the job's state, shared by the main thread and the meeting thread ------- */

static int job_size = 1;
static uint32_t key_low = 0;
static uint32_t key_high = 0;
static SOCKET listener = INVALID_SOCKET;
static CRITICAL_SECTION state;
/* What the main thread waits for, in the order it happened: a rank's end
 * (its rank as the key) or an abort. */
static HANDLE news = NULL;
#define abort_news ((ULONG_PTR)-1)
static int ready_ranks = 0;
static int finalized[JOB_MAX_RANKS];
static int aborting_rank = -1;
static int abort_code = 0;

static job_control record(int kind, int rank, int value) {
  job_control made = {kind, rank, value, key_low, key_high};
  return made;
}

/* Takes in one record of a rank's control connection; 0 once it has ended. */
static int take_record(int rank, SOCKET control) {
  job_control got;
  if (job_receive_all(control, &got, sizeof got) != 1 || got.key_low != key_low ||
      got.key_high != key_high)
    return 0;
  EnterCriticalSection(&state);
  if (got.kind == job_ready) ++ready_ranks;
  if (got.kind == job_finalize) finalized[rank] = 1;
  if (got.kind == job_abort && aborting_rank < 0) {
    aborting_rank = rank;
    abort_code = got.value;
    PostQueuedCompletionStatus(news, 0, abort_news, NULL);
  }
  LeaveCriticalSection(&state);
  /* Only once answered may the rank end: its end is then known for what it is. */
  if (got.kind == job_finalize) {
    job_control answer = record(job_finalized, rank, 0);
    job_send_all(control, &answer, sizeof answer);
  }
  /* The abort's news comes before the news of the rank's end. */
  if (got.kind == job_abort) job_send_all(control, &got, sizeof got);
  return 1;
}

/* The meeting thread: takes every rank's hello, sends each the table of
 * where the ranks listen, then reads the ranks' control records until every
 * control connection has ended. */
static DWORD WINAPI meet_ranks(void* unused) {
  (void)unused;
  SOCKET controls[JOB_MAX_RANKS];
  int32_t ports[JOB_MAX_RANKS];
  for (int rank = 0; rank < job_size; ++rank) controls[rank] = INVALID_SOCKET;
  for (int met = 0; met < job_size;) {
    SOCKET control = accept(listener, NULL, NULL);
    if (control == INVALID_SOCKET) return 1;
    SetHandleInformation((HANDLE)control, HANDLE_FLAG_INHERIT, 0);
    job_control hello;
    if (job_receive_all(control, &hello, sizeof hello) == 1 && hello.kind == job_hello &&
        hello.key_low == key_low && hello.key_high == key_high && hello.rank >= 0 &&
        hello.rank < job_size && controls[hello.rank] == INVALID_SOCKET && hello.value > 0 &&
        hello.value < 65536) {
      controls[hello.rank] = control;
      ports[hello.rank] = hello.value;
      ++met;
    } else {
      closesocket(control);
    }
  }
  closesocket(listener);
  job_control table = record(job_table, 0, job_size);
  for (int rank = 0; rank < job_size; ++rank) {
    job_send_all(controls[rank], &table, sizeof table);
    job_send_all(controls[rank], ports, (int)sizeof(int32_t) * job_size);
  }
  for (int open = job_size; open > 0;) {
    fd_set readable;
    FD_ZERO(&readable);
    for (int rank = 0; rank < job_size; ++rank) {
      if (controls[rank] != INVALID_SOCKET) FD_SET(controls[rank], &readable);
    }
    if (select(0, &readable, NULL, NULL, NULL) <= 0) return 1;
    for (int rank = 0; rank < job_size; ++rank) {
      if (controls[rank] == INVALID_SOCKET || !FD_ISSET(controls[rank], &readable)) continue;
      if (!take_record(rank, controls[rank])) {
        closesocket(controls[rank]);
        controls[rank] = INVALID_SOCKET;
        --open;
      }
    }
  }
  return 0;
}

/* --- the ranks' processes ----------------------------------------------------- */

static PROCESS_INFORMATION processes[JOB_MAX_RANKS];
static int running[JOB_MAX_RANKS];
static int ended_here[JOB_MAX_RANKS];

static void set_number(const wchar_t* name, unsigned long long value, const wchar_t* format) {
  wchar_t text[32];
  _snwprintf(text, sizeof text / sizeof text[0], format, value);
  text[sizeof text / sizeof text[0] - 1] = L'\0';
  SetEnvironmentVariableW(name, text);
}

/* A job object that ends every rank with this launcher, however it ends. */
static HANDLE new_job_object(void) {
  HANDLE job = CreateJobObjectW(NULL, NULL);
  if (job == NULL) return NULL;
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits;
  memset(&limits, 0, sizeof limits);
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
  return job;
}

/* Starts every rank; 0 (and nothing left running) when one cannot start. */
static int start_ranks(wchar_t* line, const wchar_t* folder, unsigned short port, HANDLE job) {
  SECURITY_ATTRIBUTES inherited = {sizeof inherited, NULL, TRUE};
  HANDLE no_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                &inherited, OPEN_EXISTING, 0, NULL);
  set_number(JOB_SIZE_VARIABLE, (unsigned long long)job_size, L"%llu");
  set_number(JOB_PORT_VARIABLE, port, L"%llu");
  set_number(JOB_KEY_VARIABLE, ((unsigned long long)key_high << 32) | key_low, L"%016llx");
  for (int rank = 0; rank < job_size; ++rank) {
    set_number(JOB_RANK_VARIABLE, (unsigned long long)rank, L"%llu");
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = rank == 0 ? GetStdHandle(STD_INPUT_HANDLE) : no_input;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    /* CreateProcessW may write into the command line: each rank gets a copy. */
    static wchar_t copy[32768];
    wcscpy(copy, line);
    if (!CreateProcessW(NULL, copy, NULL, NULL, TRUE, 0, NULL, folder, &startup,
                        &processes[rank])) {
      fprintf(stderr, "test mpiexec: cannot start rank %d of the program (error %lu)\n", rank,
              GetLastError());
      for (int started = 0; started < rank; ++started) {
        TerminateProcess(processes[started].hProcess, 1);
        WaitForSingleObject(processes[started].hProcess, INFINITE);
      }
      return 0;
    }
    if (job != NULL) AssignProcessToJobObject(job, processes[rank].hProcess);
    running[rank] = 1;
  }
  if (no_input != INVALID_HANDLE_VALUE) CloseHandle(no_input);
  return 1;
}

static void end_ranks(int except) {
  for (int rank = 0; rank < job_size; ++rank) {
    if (running[rank] && rank != except && !ended_here[rank]) {
      TerminateProcess(processes[rank].hProcess, 1);
      ended_here[rank] = 1;
    }
  }
}

static DWORD WINAPI watch_rank(void* argument) {
  int rank = (int)(intptr_t)argument;
  WaitForSingleObject(processes[rank].hProcess, INFINITE);
  PostQueuedCompletionStatus(news, 0, (ULONG_PTR)rank, NULL);
  return 0;
}

/* Waits for every rank to end, for at most timeout milliseconds; the job's
 * status. */
static int run_job(DWORD timeout) {
  ULONGLONG deadline = timeout == INFINITE ? 0 : GetTickCount64() + timeout;
  int status = 0;
  int failed = 0;
  for (int rank = 0; rank < job_size; ++rank) {
    HANDLE watcher = CreateThread(NULL, 65536, watch_rank, (void*)(intptr_t)rank,
                                  STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    if (watcher == NULL) {
      end_ranks(-1);
      fprintf(stderr, "test mpiexec: no thread to wait for rank %d\n", rank);
      return 1;
    }
    CloseHandle(watcher);
  }
  for (int left = job_size; left > 0;) {
    DWORD wait = INFINITE;
    if (timeout != INFINITE) {
      ULONGLONG now = GetTickCount64();
      wait = now >= deadline ? 0 : (DWORD)(deadline - now);
    }
    DWORD bytes = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* unused = NULL;
    if (!GetQueuedCompletionStatus(news, &bytes, &key, &unused, wait)) {
      end_ranks(-1);
      if (GetLastError() == WAIT_TIMEOUT) {
        fprintf(stderr, "test mpiexec: the job was ended after its timeout of %lu s\n",
                timeout / 1000u);
      } else {
        fprintf(stderr, "test mpiexec: cannot wait for the ranks (error %lu)\n", GetLastError());
      }
      return 1;
    }
    if (key == abort_news) {
      EnterCriticalSection(&state);
      int rank = aborting_rank, code = abort_code;
      LeaveCriticalSection(&state);
      /* The aborting rank ends itself with its code; the others are ended now. */
      end_ranks(rank);
      fprintf(stderr, "test mpiexec: rank %d aborted the job with error code %d\n", rank, code);
      if (!failed) status = code != 0 ? code : 1;
      failed = 1;
      continue;
    }
    int rank = (int)key;
    --left;
    DWORD ended_with = 1;
    GetExitCodeProcess(processes[rank].hProcess, &ended_with);
    running[rank] = 0;
    EnterCriticalSection(&state);
    int clean = finalized[rank];
    int all_joined = ready_ranks == job_size;
    int aborted = rank == aborting_rank;
    LeaveCriticalSection(&state);
    if (clean) {
      if (!failed && status == 0) status = (int)ended_with;
      continue;
    }
    /* Ended here, or after its own MPI_Abort: already said. */
    if (ended_here[rank] || aborted) continue;
    fprintf(stderr, "test mpiexec: rank %d ended with status %lu without calling MPI_Finalize\n",
            rank, ended_with);
    if (!failed) status = ended_with != 0 ? (int)ended_with : 1;
    failed = 1;
    if (!all_joined) {
      /* The others may be waiting for it to join: they would wait for ever. */
      end_ranks(-1);
      fprintf(stderr, "test mpiexec: the job ended before every rank had joined it\n");
    }
  }
  return status;
}

/* The program once, as rank 0 of the world that the environment scripts. */
static int run_scripted(wchar_t* line, const wchar_t* folder, DWORD timeout) {
  STARTUPINFOW startup;
  memset(&startup, 0, sizeof startup);
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process;
  if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, 0, NULL, folder, &startup, &process)) {
    fprintf(stderr, "test mpiexec: cannot start the program (error %lu)\n", GetLastError());
    return 1;
  }
  DWORD status = 1;
  if (WaitForSingleObject(process.hProcess, timeout) == WAIT_TIMEOUT) {
    TerminateProcess(process.hProcess, 1);
    WaitForSingleObject(process.hProcess, INFINITE);
    fprintf(stderr, "test mpiexec: the job was ended after its timeout of %lu s\n",
            timeout / 1000u);
  } else {
    GetExitCodeProcess(process.hProcess, &status);
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return (int)status;
}

int main(void) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == NULL) return usage("cannot read the command line");
  DWORD timeout = INFINITE;
  const wchar_t* folder = NULL;
  int next = 1;
  for (; next < count; ++next) {
    const wchar_t* option = arguments[next];
    if (option[0] != L'-' && option[0] != L'/') break;
    if (next + 1 >= count) return usage("an option without its value");
    if (is_option(option, L"n") || is_option(option, L"np")) {
      job_size = _wtoi(arguments[++next]);
      if (job_size < 1 || job_size > JOB_MAX_RANKS) return usage("-n needs a count from 1 to 256");
    } else if (is_option(option, L"timeout")) {
      int seconds = _wtoi(arguments[++next]);
      if (seconds < 1) return usage("-timeout needs a positive number of seconds");
      timeout = (DWORD)seconds * 1000u;
    } else if (is_option(option, L"wdir")) {
      folder = arguments[++next];
    } else if (is_option(option, L"env")) {
      if (next + 2 >= count) return usage("-env needs a name and a value");
      SetEnvironmentVariableW(arguments[next + 1], arguments[next + 2]);
      next += 2;
    } else {
      return usage("an option this mpiexec does not know");
    }
  }
  if (next >= count) return usage("no program to run");
  static wchar_t line[32768];
  line[0] = L'\0';
  for (int i = next; i < count; ++i)
    append_argument(line, sizeof line / sizeof line[0], arguments[i]);
  LocalFree(arguments);

  if (GetEnvironmentVariableW(L"VELLASTRON_TEST_SIMULATED_SIZE", NULL, 0) != 0 ||
      GetEnvironmentVariableW(L"VELLASTRON_TEST_WORLD_SIZE", NULL, 0) != 0)
    return run_scripted(line, folder, timeout);

  unsigned short port = 0;
  unsigned int random_low = 0, random_high = 0;
  if (!job_sockets_start() || (listener = job_listen(job_size, &port)) == INVALID_SOCKET ||
      rand_s(&random_low) != 0 || rand_s(&random_high) != 0) {
    fprintf(stderr, "test mpiexec: no loopback port for the job (Winsock error %d)\n",
            WSAGetLastError());
    return 1;
  }
  key_low = random_low;
  key_high = random_high;
  InitializeCriticalSection(&state);
  news = CreateIoCompletionPort(INVALID_HANDLE_VALUE, NULL, 0, 1);
  HANDLE job = new_job_object();
  if (!start_ranks(line, folder, port, job)) return 1;
  HANDLE meeting = CreateThread(NULL, 0, meet_ranks, NULL, 0, NULL);
  if (meeting == NULL) {
    end_ranks(-1);
    fprintf(stderr, "test mpiexec: no thread to meet the ranks\n");
    return 1;
  }
  int status = run_job(timeout);
  for (int rank = 0; rank < job_size; ++rank) {
    WaitForSingleObject(processes[rank].hProcess, INFINITE);
    CloseHandle(processes[rank].hThread);
    CloseHandle(processes[rank].hProcess);
  }
  return status;
}
