/*
 * Exercises the results file from name to close: the name built from processor name and local
 * time, replacement of characters a file name cannot hold, numbered copies, joining with a
 * directory, reserving a name without overwriting or following links, noticing when the file is
 * removed or replaced after opening, and a stream that records its first write error. File tests
 * run in a fresh temporary directory made the working directory, so relative names land there and
 * are deleted afterwards.
 */
#include "run/results_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mpi.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "support/read_file.h"

namespace vellastron {
namespace {

// Files are read back byte for byte; text files end their lines the
// platform's way.
#ifdef _WIN32
constexpr const char* line_end = "\r\n";
#else
// Test files are written in text mode, so each newline reads back as this sequence on the
// platform.
constexpr const char* line_end = "\n";
#endif

// Reservation hands the created descriptor to the caller, so tests that do not attach it to a
// stream close it themselves.
void close_descriptor(int descriptor) {
#ifdef _WIN32
  _close(descriptor);
#else
  close(descriptor);
#endif
}

std::tm example_time() {
  std::tm time{};
  time.tm_year = 2024 - 1900;
  // tm_mon counts from zero, so 10 prints as 11 in the expected text.
  time.tm_mon = 10;
  time.tm_mday = 5;
  time.tm_hour = 9;
  time.tm_min = 41;
  time.tm_sec = 7;
  return time;
}

const std::string example_name =
    "results_memory_windows_clusters_mac_mx @ NODE01 @ local date 2024.11.05 time 09.41.07.txt";

TEST(ResultsFileName, IsBuiltFromProcessorNameAndLocalTime) {
  EXPECT_EQ(format_time_text(example_time()), "local date 2024.11.05 time 09.41.07.txt");
  EXPECT_EQ(make_results_file_name("NODE01", format_time_text(example_time())), example_name);
}

TEST(ResultsFileName, KeepsTheLongestProcessorNameVerbatim) {
  // The longest name MPI can return, with '@' first and a space last beside the " @ " separators;
  // it must come through neither trimmed nor cut.
  std::string longest(MPI_MAX_PROCESSOR_NAME - 1, 'n');
  longest.front() = '@';
  longest.back() = ' ';
  const std::string time_text = format_time_text(example_time());
  EXPECT_EQ(make_results_file_name(longest.c_str(), time_text),
            "results_memory_windows_clusters_mac_mx @ " + longest + " @ " + time_text);
}

// Only the processor name's part is changed, and only where this platform's
// file names cannot hold a character.
TEST(ResultsFileName, ReplacesWhatCannotStandInAFileNameInTheProcessorNameOnly) {
  const std::string time_text = format_time_text(example_time());
  const std::string prefix = "results_memory_windows_clusters_mac_mx @ ";
#ifdef _WIN32
  const std::string expected = "rack_node_3_a_b_c_d_e_f_g_h_i_j~";
#else
  // Elsewhere only '/' is replaced; every other character, control bytes included, stays as given.
  const std::string expected = "rack_node\\3:a*b?c\"d<e>f|g\th\ni\x01j~";
#endif
  EXPECT_EQ(make_results_file_name("rack/node\\3:a*b?c\"d<e>f|g\th\ni\x01j~", time_text),
            prefix + expected + " @ " + time_text);
  // A name made of a separator alone still leaves a one-character part.
  EXPECT_EQ(make_results_file_name("/", time_text), prefix + "_ @ " + time_text);
  // Spaces, '@' and dots are kept.
  EXPECT_EQ(file_name_part("node-01.example @ x"), "node-01.example @ x");
}

TEST(ResultsFileName, NumbersCopiesBeforeTheEnding) {
  const std::string stem =
      "results_memory_windows_clusters_mac_mx @ NODE01 @ local date 2024.11.05 time 09.41.07";
  // Copy 1 is the plain name; from 2 on, " (n)" goes before ".txt".
  EXPECT_EQ(numbered_results_file_name(example_name, 1), example_name);
  EXPECT_EQ(numbered_results_file_name(example_name, 2), stem + " (2).txt");
  EXPECT_EQ(numbered_results_file_name(example_name, 12), stem + " (12).txt");
}

TEST(ResultsFilePath, JoinsDirectoryAndNameWithoutNormalising) {
  const struct {
    const char* directory;
    const char* expected;
  } cases[] = {
#ifdef _WIN32
      {"C:\\Users\\runs", "C:\\Users\\runs\\r.txt"},
      {"C:\\", "C:\\\\r.txt"},
      {"\\\\server\\share\\", "\\\\server\\share\\\\r.txt"},
      {nullptr, "(null)\\r.txt"},
#else
      {"/home/user/runs", "/home/user/runs/r.txt"},
      {"/", "//r.txt"},
      {"/home/user/runs/", "/home/user/runs//r.txt"},
      {nullptr, "(null)/r.txt"},
#endif
  };
  for (const auto& c : cases) {
    // The join adds one separator and neither trims nor collapses what the directory ends with, so
    // "/" gives "//r.txt".
    EXPECT_EQ(make_results_file_path(c.directory, "r.txt"), c.expected)
        << (c.directory ? c.directory : "null");
  }
  std::string long_directory(10000, 'd');
  // 10000 + 1 separator + 5 = 10006: no length limit is applied.
  EXPECT_EQ(make_results_file_path(long_directory.c_str(), "r.txt").size(), 10006u);
}

class InTemporaryDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    previous_ = fs::current_path();
    // create_directory returns false when the path exists, so a clash retries with the next
    // attempt number.
    for (int attempt = 0; directory_.empty(); ++attempt) {
      fs::path candidate =
          fs::temp_directory_path() / ("vellastron-unit-" + std::to_string(std::random_device{}()) +
                                       "-" + std::to_string(attempt));
      if (fs::create_directory(candidate)) directory_ = candidate;
    }
    // Later relative names resolve inside the fresh directory.
    fs::current_path(directory_);
  }
  void TearDown() override {
    std::error_code error;
    // Leaves the directory before deleting it; error codes make failures assertion failures
    // instead of exceptions.
    std::filesystem::current_path(previous_, error);
    ASSERT_FALSE(error) << error.message();
    std::filesystem::remove_all(directory_, error);
    ASSERT_FALSE(error) << error.message();
  }
  static void write(const std::string& name, const std::string& text) {
    // A temporary ofstream in text mode; the file is closed at the end of the statement, before
    // the code under test looks at it.
    std::ofstream(name) << text;
  }
  std::filesystem::path directory_;
  std::filesystem::path previous_;
};

TEST_F(InTemporaryDirectory, ReservationTakesTheFirstFreeNameAndLeavesOthersAlone) {
  write(example_name, "first run\n");
  write(numbered_results_file_name(example_name, 2), "second run\n");

  int descriptor = -1;
  int error_number = -1;
  // The base name and copy 2 exist, so copy 3 is the first free name; the existing files must keep
  // their content.
  std::string reserved = reserve_results_file(example_name, descriptor, error_number);
  EXPECT_EQ(error_number, 0);
  ASSERT_GE(descriptor, 0);
  EXPECT_EQ(reserved, numbered_results_file_name(example_name, 3));
  EXPECT_EQ(vellastron_test::read_file(reserved), "");
  EXPECT_EQ(vellastron_test::read_file(example_name), std::string("first run") + line_end);
  EXPECT_EQ(vellastron_test::read_file(numbered_results_file_name(example_name, 2)),
            std::string("second run") + line_end);

  // The reserved file is written through the descriptor that created it.
  ResultsFileStream stream;
  stream.attach(descriptor);
  // std::endl flushes, so the line is in the file before close.
  stream << "Thread(s): " << 4 << std::endl;
  // A text file: on Windows every line ends in CR LF.
  EXPECT_EQ(vellastron_test::read_file(reserved), std::string("Thread(s): 4") + line_end);
  EXPECT_TRUE(stream.close());
  EXPECT_EQ(stream.first_error(), 0);

  int next_descriptor = -1;
  // Copy 3 now exists, so the next reservation moves on to 4.
  std::string next = reserve_results_file(example_name, next_descriptor, error_number);
  EXPECT_EQ(next, numbered_results_file_name(example_name, 4));
  close_descriptor(next_descriptor);
}

#ifndef _WIN32
TEST_F(InTemporaryDirectory, ReservationNeverFollowsALinkToAnotherFile) {
  write("victim.txt", "someone else's data\n");
  // The link takes the base name; reservation must treat it as taken and move to copy 2, leaving
  // the link's target untouched.
  ASSERT_EQ(symlink("victim.txt", example_name.c_str()), 0);
  int descriptor = -1;
  int error_number = -1;
  std::string reserved = reserve_results_file(example_name, descriptor, error_number);
  EXPECT_EQ(reserved, numbered_results_file_name(example_name, 2));
  close_descriptor(descriptor);
  EXPECT_EQ(vellastron_test::read_file("victim.txt"), "someone else's data\n");
}
#endif

TEST_F(InTemporaryDirectory, ReservationReportsWhyTheFileCannotBeCreated) {
  // Starts at 0, so the -1 check proves the call set it.
  int descriptor = 0;
  int error_number = 0;
  reserve_results_file("no-such-directory/" + example_name, descriptor, error_number);
  EXPECT_EQ(descriptor, -1);
  EXPECT_EQ(error_number, ENOENT);
}

#ifndef _WIN32
TEST_F(InTemporaryDirectory, RemovalIsSeenThroughTheOpenFile) {
  const struct {
    const char* what;
    const char* command;  // run in the directory after the file is created
    bool removed;
  } cases[] = {
      {"left alone", "true", false},
      {"deleted", "rm -f r.txt", true},
      {"renamed", "mv r.txt s.txt", true},
      {"replaced by another file", "rm -f r.txt && echo other >r.txt", true},
  };
  for (const auto& c : cases) {
    int descriptor = -1;
    int error_number = 0;
    // Each case needs the plain name free, which the cleanup at the end of the loop provides.
    ASSERT_EQ(reserve_results_file("r.txt", descriptor, error_number), "r.txt") << c.what;
    ASSERT_EQ(std::system(c.command), 0) << c.what;
    // Renaming and replacing count as removal as well as deletion: in each, the open file no
    // longer sits under that name.
    EXPECT_EQ(results_file_removed(descriptor, "r.txt"), c.removed) << c.what;
    close_descriptor(descriptor);
    ASSERT_EQ(std::system("rm -f r.txt s.txt"), 0);
  }
}
#endif

#ifndef _WIN32
TEST(ResultsFileStream, RecordsTheCauseOfAFailedWrite) {
  ResultsFileStream stream;
  // Every write to /dev/full fails with ENOSPC.
  stream.attach(open("/dev/full", O_WRONLY));
  ASSERT_TRUE(stream.is_open());
  stream << "a line that cannot be stored" << std::endl;
  stream << "and the next one" << std::endl;
  EXPECT_FALSE(stream.close());
  // The cause of the first failed write is kept, and close reports the failure.
  EXPECT_EQ(stream.first_error(), ENOSPC);
}
#endif

TEST(ResultsFileStream, ClosingAStreamNeverOpenedFails) {
  ResultsFileStream stream;
  // Writes to a stream with no descriptor are dropped; close then fails and leaves the stream in
  // the failed state.
  stream << "dropped" << std::endl;
  EXPECT_FALSE(stream.close());
  EXPECT_TRUE(stream.fail());
}

}  // namespace
}  // namespace vellastron
