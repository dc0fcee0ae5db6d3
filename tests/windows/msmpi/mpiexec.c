/* The Windows tests' mpiexec: starts the program once, as rank 0 of the test
 * MPI, and answers for the rest of the job as that MPI does, with simulated
 * workers. It takes the options that the project's launcher gives MS-MPI's
 * mpiexec, in their - or / form:
 *   -n N, -np N      the job's processes: N > 1 sets VELLASTRON_TEST_SIMULATED_SIZE=N
 *                    unless the environment already scripts the job
 *   -timeout SECONDS ends the program after that time: a message on standard
 *                    error and exit status 1
 *   -wdir FOLDER     the program's working folder
 *   -env NAME VALUE  an environment variable of the program
 * Standard input, output and error are the program's. The exit status is the
 * program's, or 2 for a wrong command line, or 1 when it could not start. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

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

int main(void) {
  int count = 0;
  wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
  if (arguments == NULL) return usage("cannot read the command line");
  int processes = 1;
  DWORD timeout = INFINITE;
  const wchar_t* folder = NULL;
  int next = 1;
  for (; next < count; ++next) {
    const wchar_t* option = arguments[next];
    if (option[0] != L'-' && option[0] != L'/') break;
    if (next + 1 >= count) return usage("an option without its value");
    if (is_option(option, L"n") || is_option(option, L"np")) {
      processes = _wtoi(arguments[++next]);
      if (processes < 1) return usage("-n needs a positive count");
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
  if (processes > 1 && GetEnvironmentVariableW(L"VELLASTRON_TEST_SIMULATED_SIZE", NULL, 0) == 0 &&
      GetEnvironmentVariableW(L"VELLASTRON_TEST_WORLD_SIZE", NULL, 0) == 0) {
    wchar_t size[16];
    _snwprintf(size, sizeof size / sizeof size[0], L"%d", processes);
    size[sizeof size / sizeof size[0] - 1] = L'\0';
    SetEnvironmentVariableW(L"VELLASTRON_TEST_SIMULATED_SIZE", size);
  }

  static wchar_t line[32768];
  line[0] = L'\0';
  for (int i = next; i < count; ++i)
    append_argument(line, sizeof line / sizeof line[0], arguments[i]);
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
  LocalFree(arguments);
  return (int)status;
}
