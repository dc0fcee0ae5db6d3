/*
 * Writes buffered output straight to an open file descriptor. Characters collect in the fixed put
 * area, and overflow, sync and close all empty it through write_out. That method loops over
 * partial writes and retries on EINTR. On the first failure it sets failed_ and records errno
 * once, so every later drain returns false without writing. close drains the buffer, closes the
 * descriptor, and succeeds only if no error was ever recorded.
 */
#include "run/descriptor_buffer.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>

namespace vellastron {

namespace {

// One write of at most length bytes; the count written, or -1 with errno set.
// On Windows a descriptor opened in text mode turns each "\n" into "\r\n" here.
long write_some(int descriptor, const char* data, std::size_t length) {
#ifdef _WIN32
  // _write takes an unsigned count, so lengths above INT_MAX are capped here and the write loop
  // sends the rest.
  unsigned count = static_cast<unsigned>(std::min<std::size_t>(length, INT_MAX));
  return _write(descriptor, data, count);
#else
  return static_cast<long>(::write(descriptor, data, length));
#endif
}

int close_descriptor(int descriptor) {
#ifdef _WIN32
  return _close(descriptor);
#else
  return ::close(descriptor);
#endif
}

}  // namespace

DescriptorBuffer::DescriptorBuffer() { setp(buffer_, buffer_ + capacity); }

DescriptorBuffer::~DescriptorBuffer() { close(); }

void DescriptorBuffer::attach(int descriptor) {
  close();
  descriptor_ = descriptor;
  failed_ = false;
  setp(buffer_, buffer_ + capacity);
}

void DescriptorBuffer::record(int error) {
  if (first_error_ == 0) first_error_ = error;
}

bool DescriptorBuffer::write_out() {
  const char* next = pbase();
  std::size_t left = static_cast<std::size_t>(pptr() - pbase());
  // The put area is reset before any write, so the buffered bytes are dropped even when the write
  // fails and the buffer never stays full.
  setp(buffer_, buffer_ + capacity);
  if (failed_ || descriptor_ < 0) {
    failed_ = true;
    return false;
  }
  while (left > 0) {
    errno = 0;
    long written = write_some(descriptor_, next, left);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write that returns 0 leaves errno at 0, so EIO stands in as the recorded cause.
      record(errno != 0 ? errno : EIO);
      failed_ = true;
      return false;
    }
    std::size_t count = std::min(static_cast<std::size_t>(written), left);
    next += count;
    left -= count;
  }
  return true;
}

DescriptorBuffer::int_type DescriptorBuffer::overflow(int_type c) {
  if (!write_out()) return traits_type::eof();
  // An eof argument is a plain flush request: the drain above is all it needs, and not_eof reports
  // success.
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  *pptr() = traits_type::to_char_type(c);
  pbump(1);
  return c;
}

int DescriptorBuffer::sync() { return write_out() ? 0 : -1; }

bool DescriptorBuffer::close() {
  // A second close, or a close with nothing attached, returns false without recording an error.
  if (descriptor_ < 0) return false;
  bool written = write_out();
  errno = 0;
  if (close_descriptor(descriptor_) != 0) {
    record(errno != 0 ? errno : EIO);
    written = false;
  }
  descriptor_ = -1;
  return written && first_error_ == 0;
}

}  // namespace vellastron
