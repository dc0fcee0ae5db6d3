/*
 * Runs the benchmark under the build tree's MPI launcher through /bin/sh and timeout, with
 * standard output and standard error captured in temporary files that are read back into a
 * JobResult. launcher_command turns a Job into launcher words for both run_job, which blocks until
 * the end, and RunningJob, which keeps a pipe to the launcher's standard input and is reaped by
 * running, finish or its destructor. TemporaryDirectory gives each test its launch directory.
 */
#include "mpi_job.h"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>

#include "support/read_file.h"

namespace vellastron_test {

const char* const fixed_time_text = "local date 2024.11.05 time 09.41.07.txt";

const char* flavour() { return VELLASTRON_MPI_FLAVOUR; }
std::string benchmark_binary() { return VELLASTRON_BINARY; }

// Keys carry the rank, e.g. rank 2 gets VELLASTRON_TEST_NAME_2; an empty name or empty readings
// sets nothing, so that rank keeps its real value.
void script_rank(Job& job, int rank, const std::string& name, const std::string& clock_readings) {
  if (!name.empty()) job.environment["VELLASTRON_TEST_NAME_" + std::to_string(rank)] = name;
  if (!clock_readings.empty()) {
    job.environment["VELLASTRON_TEST_WTIME_" + std::to_string(rank)] = clock_readings;
  }
}

void fix_calendar(Job& job) {
  job.environment["VELLASTRON_TEST_EPOCH"] = "1730799667";  // 2024-11-05 09:41:07 UTC
  job.environment["TZ"] = "UTC";
}

namespace {

// Single-quotes text for /bin/sh; an embedded quote closes the quoting, adds an escaped quote and
// reopens it, so it's becomes 'it'\''s'.
std::string quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::vector<std::string> launcher_command(const Job& job) {
  std::vector<std::string> command{VELLASTRON_MPIEXEC};
  // A copy, so LD_PRELOAD reaches the ranks without changing the Job; the map emits the options in
  // name order.
  std::map<std::string, std::string> environment = job.environment;
  if (job.preload_shim) environment["LD_PRELOAD"] = VELLASTRON_SHIM;
  bool openmpi = std::string(flavour()) == "openmpi";
  // Open MPI refuses root without --allow-run-as-root and more processes than
  // cores without --oversubscribe, and both are harmless otherwise: always
  // both. The Python tests' launcher_command (tests/support) has the same rule.
  if (openmpi) {
    command.insert(command.end(), {"--allow-run-as-root", "--oversubscribe"});
    for (const auto& [name, value] : environment) {
      command.insert(command.end(), {"-x", name + "=" + value});
    }
  } else {
    for (const auto& [name, value] : environment) {
      command.insert(command.end(), {"-genv", name, value});
    }
  }
  // No programs means one benchmark entry on job.processes processes; otherwise every entry gets
  // -np 1, entries are joined by ':', and job.processes is not used.
  std::vector<std::vector<std::string>> programs = job.programs;
  if (programs.empty()) programs.push_back({benchmark_binary()});
  int per_program = job.programs.empty() ? job.processes : 1;
  for (std::size_t i = 0; i < programs.size(); ++i) {
    if (i > 0) command.push_back(":");
    command.insert(command.end(), {"-np", std::to_string(per_program)});
    command.insert(command.end(), programs[i].begin(), programs[i].end());
  }
  return command;
}

// Two new empty files that take a job's standard output and standard error.
std::pair<std::string, std::string> make_capture_files() {
  char out_pattern[] = "/tmp/vellastron-job-out-XXXXXX";
  char err_pattern[] = "/tmp/vellastron-job-err-XXXXXX";
  int out_fd = mkstemp(out_pattern);
  int err_fd = mkstemp(err_pattern);
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  if (out_fd < 0 || err_fd < 0) throw std::runtime_error("cannot create capture files");
  return {out_pattern, err_pattern};
}

}  // namespace

JobResult run_job(const Job& job, const std::string& working_directory) {
  const auto [out_path, err_path] = make_capture_files();

  // exec makes the shell become timeout, so waitpid below sees timeout's own status.
  std::string script = "exec timeout --kill-after=15 " + std::to_string(job.timeout_seconds);
  for (const std::string& word : launcher_command(job)) script += " " + quote(word);
  script += " </dev/null >" + quote(out_path) + " 2>" + quote(err_path);

  pid_t child = fork();
  if (child == 0) {
    // 126 marks a launch directory that cannot be entered, 127 a shell that cannot start; both
    // come back as the exit status.
    if (chdir(working_directory.c_str()) != 0) _exit(126);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);

  JobResult result;
  // A death by signal becomes 128 plus the signal, as the shell reports it, e.g. 143 for SIGTERM.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.console = read_file(out_path);
  result.errors = read_file(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  return result;
}

RunningJob::RunningJob(const Job& job, const std::string& working_directory,
                       const std::string& input_command) {
  std::tie(out_path_, err_path_) = make_capture_files();

  // Without input_command the shell execs timeout and child_ is that process; with one, the pipe
  // feeds input_command and the shell stays as parent of the pipeline.
  std::string script = input_command.empty() ? "exec " : input_command + " | ";
  script += "timeout --kill-after=15 " + std::to_string(job.timeout_seconds);
  for (const std::string& word : launcher_command(job)) script += " " + quote(word);
  script += " >" + quote(out_path_) + " 2>" + quote(err_path_);

  int pipe_ends[2];
  if (pipe(pipe_ends) != 0) throw std::runtime_error("cannot create a pipe");
  child_ = fork();
  if (child_ == 0) {
    // Both original ends are closed in the child, so once the parent closes input_ no write end
    // remains and the reader sees end of file.
    dup2(pipe_ends[0], STDIN_FILENO);
    close(pipe_ends[0]);
    close(pipe_ends[1]);
    if (chdir(working_directory.c_str()) != 0) _exit(126);
    execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(pipe_ends[0]);
  input_ = pipe_ends[1];
}

RunningJob::~RunningJob() {
  // Closing input first lets a launcher that waits on it end; a job not yet reaped gets SIGTERM
  // and is waited for, so no zombie remains.
  if (input_ >= 0) close(input_);
  if (!ended_ && child_ > 0) {
    kill(child_, SIGTERM);
    waitpid(child_, nullptr, 0);
  }
  unlink(out_path_.c_str());
  unlink(err_path_.c_str());
}

bool RunningJob::type(const std::string& text) {
  // A launcher that has already ended must fail the write, not end the test.
  signal(SIGPIPE, SIG_IGN);
  return input_ >= 0 &&
         write(input_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

bool RunningJob::running() {
  // WNOHANG returns 0 while the child runs; once it is reaped, status_ keeps the status, since
  // finish cannot wait for it again.
  if (!ended_ && waitpid(child_, &status_, WNOHANG) == child_) ended_ = true;
  return !ended_;
}

std::string RunningJob::console() const { return read_file(out_path_); }

JobResult RunningJob::finish() {
  // A second call only rereads the capture files, which stay until destruction.
  if (input_ >= 0) close(input_);
  input_ = -1;
  if (!ended_) waitpid(child_, &status_, 0);
  ended_ = true;
  JobResult result;
  result.exit_status = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  result.console = read_file(out_path_);
  result.errors = read_file(err_path_);
  return result;
}

TemporaryDirectory::TemporaryDirectory() {
  char pattern[] = "/tmp/vellastron-job-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("cannot create a directory");
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // A directory that cannot be removed stays under /tmp.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::vector<std::string> TemporaryDirectory::files() const {
  // Names come in readdir order, unsorted, without . and ..; a directory that cannot be opened
  // gives an empty list.
  std::vector<std::string> names;
  if (DIR* directory = opendir(path_.c_str())) {
    while (dirent* entry = readdir(directory)) {
      std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(directory);
  }
  return names;
}

std::string TemporaryDirectory::read(const std::string& name) const {
  return read_file(path_ + "/" + name);
}

std::string results_name(const std::string& host, const std::string& time_text) {
  return "results_memory_windows_clusters_mac_mx @ " + host + " @ " + time_text;
}

std::vector<std::string> split_lines(const std::string& text) {
  // getline drops each newline: a final newline adds no empty line, an inner blank line stays as
  // "", and a last unterminated line is kept.
  std::vector<std::string> lines;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

}  // namespace vellastron_test
