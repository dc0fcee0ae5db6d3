#include "run/results_file.h"

#ifdef _WIN32
#include <direct.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cstdlib>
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
// The program's texts are UTF-8, as MS-MPI gives the processor name; Windows
// names files and folders in UTF-16. Both conversions are explicit: where
// Windows ignores the manifest's UTF-8 code page (Server 2016 and 2019), the
// C runtime's narrow calls would read and write the ANSI code page, and the
// name on disk would differ from the one printed.
std::wstring wide_text(const std::string& text) {
  // A name that is not UTF-8 came from an MPI that speaks the ANSI code page.
  UINT code_page = CP_UTF8;
  int length = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, text.data(),
                                   static_cast<int>(text.size()), nullptr, 0);
  if (length == 0 && !text.empty()) {
    code_page = CP_ACP;
    length =
        MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  }
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                      length);
  return wide;
}

// A C string from malloc, as _getcwd gives it; null when there is no text.
char* utf8_copy(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return nullptr;
  char* copy = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
  if (copy != nullptr) WideCharToMultiByte(CP_UTF8, 0, text, -1, copy, size, nullptr, nullptr);
  return copy;
}

char* read_launch_directory() {
  wchar_t* directory = _wgetcwd(nullptr, 0);
  if (directory == nullptr) return nullptr;
  char* text = utf8_copy(directory);
  std::free(directory);
  return text;
}

// Where the path reaches MAX_PATH, Windows opens the file only by its
// "\\?\" name, unless the machine enables long paths: the name is then made
// absolute from the current folder.
std::wstring name_to_open(const char* name) {
  std::wstring wide = wide_text(name);
  wchar_t* current = _wgetcwd(nullptr, 0);
  if (current == nullptr) return wide;
  std::wstring folder = current;
  std::free(current);
  if (folder.size() + 1 + wide.size() < MAX_PATH) return wide;
  if (folder.back() != L'\\') folder += L'\\';
  if (folder.rfind(L"\\\\?\\", 0) == 0) return folder + wide;
  if (folder.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + folder.substr(2) + wide;
  return L"\\\\?\\" + folder + wide;
}

// Text mode: the C runtime writes every "\n" as "\r\n".
int create_exclusively(const char* name) {
  return _wopen(name_to_open(name).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_TEXT,
                _S_IREAD | _S_IWRITE);
}

// A console shows what is written to it in its output code page, an OEM one
// by default: while the program runs it is UTF-8, and then the one it was.
class ConsoleOutputInUtf8 {
 public:
  ConsoleOutputInUtf8() {
    DWORD mode = 0;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
      previous_ = GetConsoleOutputCP();
      if (previous_ != CP_UTF8) SetConsoleOutputCP(CP_UTF8);
    }
  }
  ~ConsoleOutputInUtf8() {
    if (previous_ != 0 && previous_ != CP_UTF8) SetConsoleOutputCP(previous_);
  }
  ConsoleOutputInUtf8(const ConsoleOutputInUtf8&) = delete;
  ConsoleOutputInUtf8& operator=(const ConsoleOutputInUtf8&) = delete;

 private:
  UINT previous_ = 0;
};
#else
char* read_launch_directory() { return getcwd(nullptr, 0); }

int create_exclusively(const char* name) {
  return ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
}
#endif

#ifdef _WIN32
constexpr char path_separator = '\\';
// Windows forbids these in a name, and every control character (1 to 31).
constexpr const char* characters_not_in_file_names = "\\/:*?\"<>|";
bool allowed_in_file_names(char character) {
  return static_cast<unsigned char>(character) >= 32 &&
         std::strchr(characters_not_in_file_names, character) == nullptr;
}
#else
constexpr char path_separator = '/';
bool allowed_in_file_names(char character) { return character != '/'; }
#endif

constexpr const char* program_name = "vellastron-memory";

}  // namespace

// Construction order matters: the directory is read before anything else runs.
char* launch_directory = read_launch_directory();
#ifdef _WIN32
namespace {
ConsoleOutputInUtf8 console_output_in_utf8;
}  // namespace
#endif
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
    if (!allowed_in_file_names(character)) character = '_';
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
