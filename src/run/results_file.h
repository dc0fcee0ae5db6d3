#pragma once

#include <ctime>
#include <ostream>
#include <string>

#include "run/descriptor_buffer.h"

namespace vellastron {

// The report's output file, written through the descriptor that created it.
// Like a std::ofstream it never throws and only records failures in its
// state; unlike one, it also keeps the errno of the first failed write or
// close, so a lost report can be reported with its cause.
class ResultsFileStream : public std::ostream {
 public:
  ResultsFileStream();

  // Writes through an open descriptor from now on, and closes it in close().
  void attach(int descriptor);
  // Flushes and closes; false when any write or the close itself failed.
  bool close();
  bool is_open() const { return buffer_.is_open(); }
  int descriptor() const { return buffer_.descriptor(); }
  // errno of the first failure, 0 if none was seen.
  int first_error() const { return buffer_.first_error(); }

 private:
  DescriptorBuffer buffer_;
};

// The working directory at process start, captured before MPI is initialised;
// null when it could not be read. Never released.
extern char* launch_directory;
extern ResultsFileStream results_file;

// The name of the file actually created by open_results_file, and whether it
// could be created.
extern std::string results_file_name;
extern bool results_file_created;

std::string format_time_text(const std::tm& local_time);
// text with every character that cannot stand in a file name on this
// platform ("/" on POSIX; also \ : * ? " < > | on Windows) replaced by "_".
std::string file_name_part(const char* text);
// The processor name goes into the name through file_name_part: a name with
// a "/" (possible on Linux) must not turn the file's name into a path.
std::string make_results_file_name(const char* name_of_processor, const std::string& time_text);
// copy 1 is the name itself; copy n > 1 puts " (n)" before the ".txt" ending.
std::string numbered_results_file_name(const std::string& name, int copy);
// Creates the file exclusively under the first free numbered name in the
// current directory, never through an existing file or link. Returns the name
// created with its open descriptor, or the name that failed with descriptor
// -1 and error_number set.
std::string reserve_results_file(const std::string& name, int& descriptor, int& error_number);
// True when the file open on the descriptor no longer exists under the name
// it was created with: it was deleted, or its name now leads elsewhere.
bool results_file_removed(int descriptor, const std::string& name);
// launch_directory, the platform's separator, then the file name; "(null)"
// stands for a directory that could not be read.
std::string make_results_file_path(const char* directory, const std::string& name);

// Names, creates and opens results_file from processor_name and the local
// time; on failure writes one line to error_channel.
void open_results_file(std::ostream& error_channel);
// Closes results_file; true when every line reached the file and the file is
// still where it was created. Otherwise writes one line to error_channel.
bool close_results_file(std::ostream& error_channel);

}  // namespace vellastron
