#include "run/console_input.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstddef>

namespace vellastron {

namespace {

// Input typed during the run is discarded in pieces of this size. Only what
// is waiting when the drain starts is read, so an endless producer such as
// `yes |` cannot keep it going.
constexpr std::size_t piece_size = 4096;

#ifdef _WIN32

void discard_from_pipe(HANDLE input, DWORD waiting) {
  char piece[piece_size];
  while (waiting > 0) {
    DWORD wanted = std::min<DWORD>(waiting, static_cast<DWORD>(piece_size));
    DWORD got = 0;
    if (!ReadFile(input, piece, wanted, &got, nullptr) || got == 0) return;
    waiting -= std::min(got, waiting);
  }
}

void discard_waiting_input(HANDLE input) {
  DWORD mode = 0;
  switch (GetFileType(input)) {
    case FILE_TYPE_CHAR:
      // A console; NUL is a character device too, but has no console mode and
      // is always at its end.
      if (GetConsoleMode(input, &mode)) FlushConsoleInputBuffer(input);
      break;
    case FILE_TYPE_PIPE: {
      DWORD waiting = 0;
      if (PeekNamedPipe(input, nullptr, 0, nullptr, &waiting, nullptr)) {
        discard_from_pipe(input, waiting);
      }
      break;
    }
    default:
      // A file never makes the read wait: it returns a character or its end.
      break;
  }
}

}  // namespace

void wait_for_enter() {
  HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return;
  discard_waiting_input(input);
  char character = 0;
  DWORD got = 0;
  ReadFile(input, &character, 1, &got, nullptr);
}

#else

constexpr int input_descriptor = STDIN_FILENO;

// Reads at most count bytes that are known to be waiting.
void discard_bytes(std::size_t count) {
  char piece[piece_size];
  while (count > 0) {
    ssize_t got = ::read(input_descriptor, piece, std::min(count, piece_size));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    count -= std::min(static_cast<std::size_t>(got), count);
  }
}

// Where the descriptor cannot say how much is waiting: at most a few pieces,
// each one only after a poll that does not wait has found input ready.
void discard_polled_bytes() {
  constexpr int piece_limit = 16;
  for (int piece = 0; piece < piece_limit; ++piece) {
    pollfd ready{input_descriptor, POLLIN, 0};
    if (poll(&ready, 1, 0) != 1 || (ready.revents & POLLIN) == 0) return;
    char bytes[piece_size];
    ssize_t got = ::read(input_descriptor, bytes, sizeof bytes);
    if (got <= 0) return;
  }
}

void discard_waiting_input() {
  struct stat input {};
  if (fstat(input_descriptor, &input) != 0) return;
  // A file never makes the read wait: it returns a character or its end.
  if (S_ISREG(input.st_mode)) return;
  if (isatty(input_descriptor)) {
    tcflush(input_descriptor, TCIFLUSH);
    return;
  }
  int waiting = 0;
  if (ioctl(input_descriptor, FIONREAD, &waiting) == 0) {
    if (waiting > 0) discard_bytes(static_cast<std::size_t>(waiting));
    return;
  }
  discard_polled_bytes();
}

}  // namespace

void wait_for_enter() {
  discard_waiting_input();
  char character = 0;
  while (::read(input_descriptor, &character, 1) < 0 && errno == EINTR) {
  }
}

#endif

}  // namespace vellastron
