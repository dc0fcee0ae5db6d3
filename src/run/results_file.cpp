#include "run/results_file.h"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "run/process_state.h"

namespace vellastron {

namespace {

#ifdef _WIN32
char* read_launch_directory() { return _getcwd(nullptr, 0); }

// Text mode: the C runtime writes every "\n" as "\r\n".
int create_exclusively(const char* name) {
  return _open(name, _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT, _S_IREAD | _S_IWRITE);
}
#else
char* read_launch_directory() { return getcwd(nullptr, 0); }

int create_exclusively(const char* name) {
  return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
#endif

#ifdef _WIN32
constexpr char path_separator = '\\';
constexpr const char* characters_not_in_file_names = "\\/:*?\"<>|";
#else
constexpr char path_separator = '/';
constexpr const char* characters_not_in_file_names = "/";
#endif

constexpr const char* program_name = "vellastron-memory";

}  // namespace

// Construction order matters: the directory is read before anything else runs.
char* launch_directory = read_launch_directory();
ResultsFileStream results_file;
std::string results_file_name;
bool results_file_created = false;

ResultsFileStream::ResultsFileStream() : std::ostream(nullptr) { rdbuf(&buffer_); }

void ResultsFileStream::attach(int descriptor) {
  buffer_.attach(descriptor);
  clear();
}

bool ResultsFileStream::close() {
  if (!buffer_.is_open()) {
    setstate(std::ios::failbit);
    return false;
  }
  if (!buffer_.close()) setstate(std::ios::failbit);
  return !fail() && buffer_.first_error() == 0;
}

std::string format_time_text(const std::tm& local_time) {
  char text[1024];
  std::size_t length =
      std::strftime(text, sizeof text, "local date %Y.%m.%d time %H.%M.%S.txt", &local_time);
  return std::string(text, length);
}

std::string file_name_part(const char* text) {
  std::string part = text;
  for (char& character : part) {
    if (std::strchr(characters_not_in_file_names, character) != nullptr) character = '_';
  }
  return part;
}

std::string make_results_file_name(const char* name_of_processor, const std::string& time_text) {
  return std::string("results_memory_windows_clusters_mac_mx @ ") +
         file_name_part(name_of_processor) + " @ " + time_text;
}

std::string numbered_results_file_name(const std::string& name, int copy) {
  if (copy <= 1) return name;
  const std::string ending = ".txt";
  std::string stem = name.substr(0, name.size() - ending.size());
  return stem + " (" + std::to_string(copy) + ")" + ending;
}

std::string reserve_results_file(const std::string& name, int& descriptor, int& error_number) {
  for (int copy = 1;; ++copy) {
    std::string candidate = numbered_results_file_name(name, copy);
    descriptor = create_exclusively(candidate.c_str());
    if (descriptor >= 0) {
      error_number = 0;
      return candidate;
    }
    if (errno != EEXIST) {
      error_number = errno;
      return candidate;
    }
  }
}

#ifdef _WIN32
// The C runtime opens the file without FILE_SHARE_DELETE, so Windows refuses
// to delete or rename it while it is open; a file system that still manages
// it (a Samba share, Wine over a Unix directory) shows it in the handle's
// standard information.
bool results_file_removed(int descriptor, const std::string&) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(descriptor));
  FILE_STANDARD_INFO information{};
  if (handle == INVALID_HANDLE_VALUE ||
      !GetFileInformationByHandleEx(handle, FileStandardInfo, &information, sizeof information)) {
    return false;
  }
  return information.DeletePending || information.NumberOfLinks == 0;
}
#else
// A deleted file that is still open has no link left; a network file system
// may instead keep it under a hidden name, so the name must also still lead
// to this very file.
bool results_file_removed(int descriptor, const std::string& name) {
  struct stat open_file {};
  if (fstat(descriptor, &open_file) != 0) return false;
  if (open_file.st_nlink == 0) return true;
  struct stat named_file {};
  if (stat(name.c_str(), &named_file) != 0) return errno == ENOENT || errno == ENOTDIR;
  return named_file.st_dev != open_file.st_dev || named_file.st_ino != open_file.st_ino;
}
#endif

std::string make_results_file_path(const char* directory, const std::string& name) {
  std::string path = directory != nullptr ? directory : "(null)";
  path += path_separator;
  path += name;
  return path;
}

void open_results_file(std::ostream& error_channel) {
  std::time_t now = std::time(nullptr);
  std::tm local_time{};
  if (const std::tm* converted = std::localtime(&now)) local_time = *converted;
  std::string time_text = format_time_text(local_time);
  std::string wanted = make_results_file_name(processor_name, time_text);

  int descriptor = -1;
  int error_number = 0;
  results_file_name = reserve_results_file(wanted, descriptor, error_number);
  if (descriptor >= 0) {
    results_file.attach(descriptor);
    results_file_created = true;
    return;
  }
  results_file.setstate(std::ios::failbit);
  error_channel << program_name << ": cannot create the results file \"" << results_file_name
                << "\": " << std::strerror(error_number) << std::endl;
}

bool close_results_file(std::ostream& error_channel) {
  if (!results_file_created) {
    results_file.setstate(std::ios::failbit);
    return false;
  }
  results_file.flush();
  if (results_file_removed(results_file.descriptor(), results_file_name)) {
    results_file.close();
    error_channel << program_name << ": could not save the results file \"" << results_file_name
                  << "\": the results file was removed during the run" << std::endl;
    return false;
  }
  if (results_file.close()) return true;
  int error_number = results_file.first_error() != 0 ? results_file.first_error() : EIO;
  error_channel << program_name << ": could not write the results file \"" << results_file_name
                << "\": " << std::strerror(error_number) << std::endl;
  return false;
}

}  // namespace vellastron
