// The end of a real job under the real launcher: the wait for Enter with input
// typed during the run, a results file that disappears while the job runs,
// and the one exclusive open of the results file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "mpi_job.h"

namespace vellastron_test {
namespace {

const char* const prompt = "Press Enter to Exit.";

Job scripted_one_process_job() {
  Job job;
  fix_calendar(job);
  script_rank(job, 0, "NODE01", "0,0.25,0,0.5,0,1");
  job.timeout_seconds = 180;
  return job;
}

std::string last_line(const std::string& console) {
  auto lines = split_lines(console);
  return lines.empty() ? "" : lines.back();
}

std::string last_lines(const std::string& console) {
  auto lines = split_lines(console);
  return lines.size() < 3 ? "" : lines[lines.size() - 3] + "\n" + lines.back();
}

// Waits until the console shows the prompt; false if the job ended first.
bool wait_for_prompt(RunningJob& job) {
  while (job.running()) {
    if (job.console().find(prompt) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return job.console().find(prompt) != std::string::npos;
}

TEST(ClosingBlock, ALineTypedDuringTheRunDoesNotAnswerThePrompt) {
  TemporaryDirectory directory;
  RunningJob job(scripted_one_process_job(), directory.path());
  // Typed while the root is still measuring: the launcher hands it on to the
  // root's standard input before the prompt is shown.
  ASSERT_TRUE(job.type("typed during the run\n"));

  ASSERT_TRUE(wait_for_prompt(job)) << job.console();
  std::this_thread::sleep_for(std::chrono::seconds(4));
  EXPECT_TRUE(job.running()) << "the typed line answered the prompt";

  // A line typed at the prompt ends the wait.
  job.type("\n");
  JobResult result = job.finish();
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(last_line(result.console), prompt);
}

TEST(ClosingBlock, AnEndlessProducerOnStandardInputDoesNotHoldTheJob) {
  if (std::string(flavour()) == "mpich") {
    GTEST_SKIP() << "MPICH's mpiexec itself dies of SIGPIPE at once (status 141) when its "
                    "standard input never ends";
  }
  TemporaryDirectory directory;
  RunningJob job(scripted_one_process_job(), directory.path(), "yes");
  JobResult result = job.finish();
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  EXPECT_EQ(last_line(result.console), prompt);
}

struct RemovalCase {
  const char* what;
  std::string prepare;  // shell commands the rank runs in the launch directory first
  std::string removal;  // run in that directory as soon as the results file appears
  std::string folder;   // where the file was, below the test's directory
};

class RemovedResultsFile : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(RemovedResultsFile, IsNotAnnouncedAsSaved) {
  const RemovalCase& c = GetParam();
  TemporaryDirectory directory;
  Job job = scripted_one_process_job();
  // A watcher beside the rank removes the file as soon as it appears (and
  // gives up after 60 s).
  const std::string watcher =
      "(for i in $(seq 6000); do for f in results_memory*; do "
      "if [ -e \"$f\" ]; then " +
      c.removal + "; exit 0; fi; done; sleep 0.01; done) & ";
  job.programs = {{"sh", "-c", c.prepare + watcher + "exec \"$@\"", "sh", benchmark_binary()}};

  JobResult result = run_job(job, directory.path());

  const std::string file = results_name("NODE01", fixed_time_text);
  EXPECT_EQ(result.exit_status, 1) << result.errors;
  EXPECT_NE(result.errors.find("vellastron-memory: could not save the results file \"" + file +
                               "\": the results file was removed during the run\n"),
            std::string::npos)
      << result.errors;
  EXPECT_EQ(last_lines(result.console),
            "Results could not be saved in a file at: " + directory.path() + c.folder + "/" + file +
                "\n" + prompt);
  EXPECT_TRUE(directory.files().empty()) << "the watcher removed nothing";
}

INSTANTIATE_TEST_SUITE_P(Cases, RemovedResultsFile,
                         ::testing::Values(RemovalCase{"file_deleted", "", "rm -f \"$f\"", ""},
                                           RemovalCase{"launch_directory_deleted",
                                                       "mkdir run && cd run || exit 1; ",
                                                       "rm -rf ../run", "/run"}),
                         [](const auto& param_info) { return param_info.param.what; });

TEST(ResultsFile, IsOpenedOnceByNameAndExclusively) {
  TemporaryDirectory directory;
  TemporaryDirectory trace;
  Job job = scripted_one_process_job();
  job.preload_shim = false;
  job.environment["LD_PRELOAD"] = std::string(VELLASTRON_SHIM) + ":" + VELLASTRON_OPEN_TRACE_SHIM;
  job.environment["VELLASTRON_TEST_OPEN_WATCH"] = "results_memory";
  job.environment["VELLASTRON_TEST_OPEN_LOG"] = trace.path() + "/opens";

  JobResult result = run_job(job, directory.path());

  const std::string file = results_name("NODE01", fixed_time_text);
  EXPECT_EQ(result.exit_status, 0) << result.errors;
  auto opens = split_lines(trace.read("opens"));
  ASSERT_EQ(opens.size(), 1u) << trace.read("opens");
  EXPECT_EQ(opens[0].substr(opens[0].find(' ')), " EXCL " + file);
  // And the report went through that one descriptor.
  EXPECT_EQ(split_lines(directory.read(file)).at(2), "Thread(s): 1");
}

}  // namespace
}  // namespace vellastron_test
