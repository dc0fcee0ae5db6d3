// The results file, for real: names already taken, a directory that is gone,
// a file system that is full, a name the file system refuses. A report that
// was not saved is never announced as saved.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "mpi_job.h"

namespace vellastron_test {
namespace {

// Three measurements as start and end pairs, of 0.25, 0.5 and 1 s.
const char* const root_clock = "0,0.25,0,0.5,0,1";

// One process by default, a fixed calendar and a root named NODE01, so its results file is
// results_name("NODE01", fixed_time_text) in the launch directory.
Job scripted_one_process_job() {
  Job job;
  fix_calendar(job);
  script_rank(job, 0, "NODE01", root_clock);
  return job;
}

// Joins the third-from-last line and the last, leaving out the one between; fewer than three lines
// gives an empty string.
std::string last_lines(const std::string& console) {
  auto lines = split_lines(console);
  return lines.size() < 3 ? "" : lines[lines.size() - 3] + "\n" + lines.back();
}

TEST(ResultsFile, TakenNamesAreKeptAndTheNextFreeOneIsUsed) {
  TemporaryDirectory directory;
  // The base name and its (2) variant are taken beforehand, so the run must leave both contents
  // alone and write under the (3) name.
  const std::string first = results_name("NODE01", fixed_time_text);
  const std::string second = results_name("NODE01", "local date 2024.11.05 time 09.41.07 (2).txt");
  const std::string third = results_name("NODE01", "local date 2024.11.05 time 09.41.07 (3).txt");
  std::ofstream(directory.path() + "/" + first) << "an earlier run\n";
  std::ofstream(directory.path() + "/" + second) << "another earlier run\n";

  JobResult result = run_job(scripted_one_process_job(), directory.path());

  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(directory.read(first), "an earlier run\n");
  EXPECT_EQ(directory.read(second), "another earlier run\n");
  // at(2) is the file's third line; a shorter file throws and the test fails on the exception.
  EXPECT_EQ(split_lines(directory.read(third)).at(2), "Thread(s): 1");
  EXPECT_EQ(last_lines(result.console),
            "Results have been saved in a file and you can find it at: " + directory.path() + "/" +
                third + "\nPress Enter to Exit.");
}

struct UnsavedCase {
  const char* what;
  std::string prepare;  // shell commands the rank runs in the launch directory first
  std::string name;     // the root's processor name
  std::string error;    // the line on standard error
  std::string path;     // the path shown, @DIR@ for the launch directory
};

class UnsavedReport : public ::testing::TestWithParam<UnsavedCase> {};

TEST_P(UnsavedReport, IsReportedOnStandardErrorAndInTheClosingLine) {
  const UnsavedCase& c = GetParam();
  TemporaryDirectory directory;
  Job job = scripted_one_process_job();
  script_rank(job, 0, c.name, root_clock);
  if (!c.prepare.empty()) {
    // The rank runs sh with the prepare commands and then execs "$@": the word after the script
    // becomes $0 and the benchmark $1. A non-empty programs list makes the launch -np 1 of this
    // one entry.
    job.programs = {{"sh", "-c", c.prepare + "exec \"$@\"", "sh", benchmark_binary()}};
  }

  JobResult result = run_job(job, directory.path());

  const std::string file = results_name(c.name, fixed_time_text);
  std::string path = c.path;
  // Only the exact value @DIR@ stands for the launch directory; any other path is compared as
  // written.
  if (path == "@DIR@") path = directory.path();
  EXPECT_EQ(result.exit_status, 1) << result.errors;
  // The line must hold the error, the quoted file name and a colon with a space; the text after it
  // is not checked.
  EXPECT_NE(result.errors.find("vellastron-memory: " + c.error + " \"" + file + "\": "),
            std::string::npos)
      << result.errors;
  EXPECT_EQ(last_lines(result.console), "Results could not be saved in a file at: " + path + "/" +
                                            file + "\nPress Enter to Exit.");
  // The console report itself is whole.
  EXPECT_NE(result.console.find("Conventionally, it was: 128 MB/sec.\n"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, UnsavedReport,
                         ::testing::Values(UnsavedCase{"launch_directory_removed",
                                                       "mkdir gone && cd gone && rmdir ../gone && ",
                                                       "NODE01", "cannot create the results file",
                                                       "(null)"}),
                         [](const auto& param_info) { return param_info.param.what; });

struct ProcessorNameCase {
  const char* what;
  std::string name;       // the root's and, with a 2 behind it, the worker's processor name
  std::string file_part;  // what stands for the root's name in the file's name
};

class ProcessorNameWithSlashes : public ::testing::TestWithParam<ProcessorNameCase> {};

// "/" cannot stand in a file name: it goes into the name as "_", and the
// report itself keeps the real names.
TEST_P(ProcessorNameWithSlashes, IsReplacedInTheFileNameOnly) {
  const ProcessorNameCase& c = GetParam();
  TemporaryDirectory directory;
  Job job;
  job.processes = 2;
  fix_calendar(job);
  script_rank(job, 0, c.name, root_clock);
  script_rank(job, 1, c.name + "2", root_clock);

  JobResult result = run_job(job, directory.path());

  // file_part is the name with each / as _, e.g. ../.. becomes .._.., so the file lands in the
  // launch directory itself.
  const std::string file = results_name(c.file_part, fixed_time_text);
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(directory.files(), std::vector<std::string>{file});
  EXPECT_EQ(last_lines(result.console),
            "Results have been saved in a file and you can find it at: " + directory.path() + "/" +
                file + "\nPress Enter to Exit.");
  // The worker's line keeps its slashes in both the console and the file.
  const std::string worker_line =
      "Thread:1 @" + c.name + "2 It was: 67.1089 Millions Allocations/sec.";
  EXPECT_NE(result.console.find(worker_line), std::string::npos) << result.console;
  EXPECT_NE(directory.read(file).find(worker_line), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, ProcessorNameWithSlashes,
                         ::testing::Values(ProcessorNameCase{"rack_path", "rack/node-3",
                                                             "rack_node-3"},
                                           ProcessorNameCase{"slashes_only", "//", "__"},
                                           ProcessorNameCase{"dot_dot", "../..", ".._.."}),
                         [](const auto& param_info) { return param_info.param.what; });

// Without mpirun nothing watches the console: a report that could not be
// written there fails the run, and the results file still holds it.
TEST(Console, ThatCannotBeWrittenFailsASingletonRunAndTheFileIsKept) {
  TemporaryDirectory directory;
  // Runs the benchmark without the launcher, setting by hand what script_rank and fix_calendar
  // would put in the environment; standard output goes to /dev/full, so every write to it fails,
  // and standard error goes to a file in the directory.
  const std::string command = "cd '" + directory.path() +
                              "' && LD_PRELOAD='" VELLASTRON_SHIM
                              "' VELLASTRON_TEST_NAME_0=NODE01 VELLASTRON_TEST_WTIME_0=" +
                              root_clock +
                              " VELLASTRON_TEST_EPOCH=1730799667 TZ=UTC timeout 300 '" +
                              benchmark_binary() + "' </dev/null >/dev/full 2>errors";
  int status = std::system(command.c_str());
  const std::string errors = directory.read("errors");
  const std::string file = results_name("NODE01", fixed_time_text);

  // std::system returns a wait status, which must be a normal exit before its code is read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << errors;
  EXPECT_NE(errors.find("vellastron-memory: the report could not be written to standard output\n"),
            std::string::npos)
      << errors;
  const std::string saved = directory.read(file);
  EXPECT_EQ(split_lines(saved).at(2), "Thread(s): 1");
  EXPECT_NE(saved.find("High speeds:\nThe system spent: 1 Secs. \n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Conventionally, it was: 128 MB/sec.\n"), std::string::npos) << saved;
}

TEST(ResultsFile, AFullFileSystemIsCaughtWhenTheFileIsClosed) {
  TemporaryDirectory directory;
  const std::string full = directory.path() + "/full";
  ASSERT_EQ(mkdir(full.c_str(), 0755), 0);
  // Mounting needs privileges; where they are missing the test is skipped, not failed.
  if (mount("tmpfs", full.c_str(), "tmpfs", 0, "size=64k") != 0) {
    GTEST_SKIP() << "cannot mount a small tmpfs here (" << std::strerror(errno) << ")";
  }
  // Leave no block free, but inodes enough for the results file.
  int fill_status =
      std::system(("dd if=/dev/zero of='" + full + "/filler' bs=4k 2>/dev/null").c_str());
  (void)fill_status;

  JobResult result = run_job(scripted_one_process_job(), full);
  // Existence is checked before unmounting, since the tmpfs contents vanish with the unmount.
  std::string written = std::ifstream(full + "/" + results_name("NODE01", fixed_time_text)).good()
                            ? "exists"
                            : "missing";
  // Unmounted before the checks, so the directory's removal meets an ordinary directory again.
  umount(full.c_str());

  const std::string file = results_name("NODE01", fixed_time_text);
  EXPECT_EQ(result.exit_status, 1) << result.errors;
  EXPECT_EQ(written, "exists");
  // The file could be created but not written out; the message carries the text for ENOSPC, and
  // the closing line says the report was not saved.
  EXPECT_NE(result.errors.find("vellastron-memory: could not write the results file \"" + file +
                               "\": No space left on device"),
            std::string::npos)
      << result.errors;
  EXPECT_EQ(last_lines(result.console), "Results could not be saved in a file at: " + full + "/" +
                                            file + "\nPress Enter to Exit.");
}

}  // namespace
}  // namespace vellastron_test
