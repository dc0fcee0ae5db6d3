#pragma once

#include <streambuf>

namespace vellastron {

// An output stream buffer over a file descriptor that is already open, so that
// a file is written through the very descriptor that created it. Like a
// std::filebuf it never throws; it also keeps the errno of the first failed
// write or close. After a failure the rest of the output is dropped.
class DescriptorBuffer : public std::streambuf {
 public:
  DescriptorBuffer();
  ~DescriptorBuffer() override;
  DescriptorBuffer(const DescriptorBuffer&) = delete;
  DescriptorBuffer& operator=(const DescriptorBuffer&) = delete;

  // Takes over the descriptor; it is closed by close() or on destruction.
  void attach(int descriptor);
  bool is_open() const { return descriptor_ >= 0; }
  int descriptor() const { return descriptor_; }
  // Writes out what is buffered and closes the descriptor; false when any
  // write or the close itself failed.
  bool close();
  // errno of the first failure, 0 if none was seen.
  int first_error() const { return first_error_; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool write_out();
  void record(int error);

  static constexpr int capacity = 4096;
  char buffer_[capacity];
  int descriptor_ = -1;
  bool failed_ = false;
  int first_error_ = 0;
};

}  // namespace vellastron
