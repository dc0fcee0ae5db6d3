// The three phases' lines, written by one function from their registry entries,
// against the texts of the report written out by hand.
#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "cluster/phase_report.h"

namespace vellastron {
namespace {

// One parameter set: an index into kernel_registry and the whole text each of the two streams must
// hold after that phase is written.
struct PhaseCase {
  int phase;
  const char* console;
  // The file text differs from the console text in spacing and in a few words in every phase, so
  // both strings are given in full rather than derived from one another.
  const char* file;
};

// Two workers, "n1" at 0.5 s and "a-longer-name" at 0.25 s; the baseline
// rate equals the first worker's, so the improvement is 3.
constexpr double baseline = 33554432.0;

void write_phase(int phase, std::ostream& console, std::ostream& file) {
  // phase must be 0, 1 or 2, the entries these texts were written for; the entry chooses the
  // heading, the unit words and whether megabyte lines appear.
  const KernelEntry& entry = kernel_registry[phase];
  write_phase_header_lines(console, file, entry);
  write_worker_lines(console, file, entry, 1, "n1", 0.5, 33554432.0);
  write_worker_lines(console, file, entry, 2, "a-longer-name", 0.25, 67108864.0);
  // Sum of both rates, 100663296, printed as 100.663 millions.
  double total = 33554432.0 + 67108864.0;
  // The three sums are overall rate, improvement and average per worker: 100663296 / 33554432 = 3
  // times, and 100663296 / 2 = 50331648, printed as 50.3316 millions.
  write_phase_summary_lines(console, file, entry, PhaseSums{total, total / baseline, total / 2.0});
}

// Value-parameterised fixture; each PhaseCase below becomes its own test instance.
class PhaseReport : public ::testing::TestWithParam<PhaseCase> {};

// Whole texts are compared, so a changed blank line, trailing space or word on either stream fails
// here.
TEST_P(PhaseReport, WritesEveryLineOnBothChannels) {
  std::ostringstream console, file;
  write_phase(GetParam().phase, console, file);
  EXPECT_EQ(console.str(), GetParam().console);
  EXPECT_EQ(file.str(), GetParam().file);
}

// Phases 1 and 2 add a megabyte line to each rate: phase 1 with factor 16 (33554432 × 16 / 2^20 =
// 512), phase 2 with factor 8 (256), and the overall and average lines follow the same factor
// (1536 and 768 in phase 1). Phase 0 has no megabyte lines; phases 1 and 2 open with a blank line,
// and only phase 2 ends without a blank line after its last line.
INSTANTIATE_TEST_SUITE_P(
    AllPhases, PhaseReport,
    ::testing::Values(
        PhaseCase{0,
                  "Multi-Thread Enabled:\n"
                  "\n"
                  "Power of Memory Allocation.\n"
                  "Thread:1 @n1 This thread spent: 0.5 Secs. \n"
                  "Thread:1 @n1 It was: 33.5544 Millions Allocations/sec.\n"
                  "Thread:2 @a-longer-name This thread spent: 0.25 Secs. \n"
                  "Thread:2 @a-longer-name It was: 67.1089 Millions Allocations/sec.\n"
                  "\n"
                  "Overall, it was: 100.663 Millions Allocations/sec.\n"
                  "Multi-Thread Improvements: 3 times.\n"
                  "\n"
                  "Among all nodes, the average per thread was: 50.3316 Millions "
                  "Allocations/sec.\n"
                  "\n",
                  "Multi-Thread Enabled:\n"
                  "\n"
                  "Power of Memory Allocation.\n"
                  "Thread:1 @n1 This thread spent: 0.5 Secs. \n"
                  "Thread:1 @n1 It was: 33.5544 Millions Allocations/sec.\n"
                  "Thread:2 @a-longer-name This thread spent: 0.25 Secs. \n"
                  "Thread:2 @a-longer-name It was: 67.1089 Millions Allocations/sec.\n"
                  "\n"
                  "Overall, it was: 100.663 Millions Allocations/sec.\n"
                  "Multi-Thread Improvements: 3 times.\n"
                  "\n"
                  "Among all nodes, the average per thread  was: 50.3316 Millions "
                  "Allocations/sec.\n"
                  "\n"},
        PhaseCase{1,
                  "\n"
                  "Multi-Thread Enabled:\n"
                  "\n"
                  "Low speeds:\n"
                  "Thread:1 @n1 The system spent: 0.5 Secs. \n"
                  "Thread:1 @n1 It was: 33.5544 Millions Executions/sec.\n"
                  "Conventionally, it was: 512 MB/sec.\n"
                  "Thread:2 @a-longer-name The system spent: 0.25 Secs. \n"
                  "Thread:2 @a-longer-name It was: 67.1089 Millions Executions/sec.\n"
                  "Conventionally, it was: 1024 MB/sec.\n"
                  "\n"
                  "Overall, It was: 100.663 Millions Executions/sec.\n"
                  "Conventionally, it was: 1536 MB/sec.\n"
                  "\n"
                  "Multi-Thread Improvements: 3 times.\n"
                  "\n"
                  "Among all nodes, the average per thread was: 50.3316 Millions Millions "
                  "Executions/sec.\n"
                  "Conventionally, it was: 768 MB/sec.\n"
                  "\n",
                  "\n"
                  "Multi-Thread Enabled:\n"
                  "\n"
                  "Low speeds:\n"
                  "Thread:1 @n1 The spent: 0.5 Secs. \n"
                  "Thread:1 @n1 It was: 33.5544 Millions Executions/sec.\n"
                  "Conventionally, it was: 512 MB/sec.\n"
                  "Thread:2 @a-longer-name The spent: 0.25 Secs. \n"
                  "Thread:2 @a-longer-name It was: 67.1089 Millions Executions/sec.\n"
                  "Conventionally, it was: 1024 MB/sec.\n"
                  "\n"
                  "Overall, It was: 100.663 Millions Executions/sec.\n"
                  "Conventionally, it was: 1536 MB/sec.\n"
                  "\n"
                  "Multi-Thread Improvements: 3 times.\n"
                  "\n"
                  "Among all nodes, the average per thread  was: 50.3316 Millions "
                  "Allocations/sec.\n"
                  "Conventionally, it was: 768 MB/sec.\n"
                  "\n"},
        PhaseCase{2,
                  "\n"
                  "Multi-Thread Enabled:\n"
                  "\n"
                  "High speeds:\n"
                  "Thread:1 @n1 The system spent: 0.5 Secs. \n"
                  "Thread:1 @n1 It was: 33.5544 Millions Executions/sec.\n"
                  "Conventionally, it was: 256 MB/sec.\n"
                  "Thread:2 @a-longer-name The system spent: 0.25 Secs. \n"
                  "Thread:2 @a-longer-name It was: 67.1089 Millions Executions/sec.\n"
                  "Conventionally, it was: 512 MB/sec.\n"
                  "\n"
                  "Overall, It was: 100.663 Millions Executions/sec.\n"
                  "Conventionally, it was: 768 MB/sec.\n"
                  "\n"
                  "Multi-Thread Improvements: 3 times.\n"
                  "\n"
                  "Among all nodes, the average per thread was: 50.3316 Millions Millions "
                  "Executions/sec.\n"
                  "Conventionally, it was: 384 MB/sec.\n",
                  "\n"
                  "Multi-Thread Enabled:\n"
                  "\n"
                  "High speeds:\n"
                  "Thread:1 @n1 The system spent: 0.5 Secs. \n"
                  "Thread:1 @n1 It was: 33.5544 Millions Executions/sec.\n"
                  "Conventionally, it was: 256 MB/sec.\n"
                  "Thread:2 @a-longer-name The system spent: 0.25 Secs. \n"
                  "Thread:2 @a-longer-name It was: 67.1089 Millions Executions/sec.\n"
                  "Conventionally, it was: 512 MB/sec.\n"
                  "\n"
                  "Overall, It was: 100.663 Millions Executions/sec.\n"
                  "Conventionally, it was: 768 MB/sec.\n"
                  "\n"
                  "Multi-Thread Improvements: 3 times.\n"
                  "\n"
                  "Among all nodes, the average per thread  was: 50.3316 Millions "
                  "Allocations/sec.\n"
                  "Conventionally, it was: 384 MB/sec.\n"}));

}  // namespace
}  // namespace vellastron
