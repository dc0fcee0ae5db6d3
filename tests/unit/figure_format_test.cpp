// Figures are written with the streams' default formatting: six significant
// digits, scientific notation below 1e-4 and from 1e6 on, no trailing zeros;
// first every magnitude through one line, then every writer of figures.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "cluster/phase_report.h"
#include "kernels/baseline_report.h"
#include "kernels/kernel_registry.h"
#include "kernels/measurement.h"
#include "run/report_blocks.h"

namespace vellastron {
namespace {

// One value and the text it must print as inside the improvement line.
struct FigureCase {
  double value;
  const char* text;
};

class DoubleFigure : public ::testing::TestWithParam<FigureCase> {};

// The improvement line carries its figure unscaled.
TEST_P(DoubleFigure, IsWrittenWithSixSignificantDigits) {
  std::ostringstream console, file;
  // Only the middle sum, the improvement, varies; the others are fixed at 1 so the line under test
  // carries value unscaled.
  PhaseSums sums{1.0, GetParam().value, 1.0};
  write_phase_summary_lines(console, file, kernel_registry[0], sums);
  std::string expected = std::string("Multi-Thread Improvements: ") + GetParam().text + " times.\n";
  // A search rather than equality, because the summary holds other lines too; the stream's text is
  // printed on failure.
  EXPECT_NE(console.str().find(expected), std::string::npos) << console.str();
  EXPECT_NE(file.str().find(expected), std::string::npos) << file.str();
}

// Edges of the default formatting: 999999.4 rounds to six digits as 999999, but 999999.5 rounds up
// to a seventh digit and so switches to 1e+06; 0.0001 stays fixed while 0.00001234 goes
// scientific; infinity and NaN print as inf and nan.
INSTANTIATE_TEST_SUITE_P(
    EveryMagnitude, DoubleFigure,
    ::testing::Values(FigureCase{3.0, "3"}, FigureCase{0.5, "0.5"}, FigureCase{0.25, "0.25"},
                      FigureCase{67.108864, "67.1089"}, FigureCase{0.0001, "0.0001"},
                      FigureCase{0.00001234, "1.234e-05"}, FigureCase{123456.0, "123456"},
                      FigureCase{999999.4, "999999"}, FigureCase{999999.5, "1e+06"},
                      FigureCase{1234567.0, "1.23457e+06"}, FigureCase{1e100, "1e+100"},
                      FigureCase{-2.5, "-2.5"}, FigureCase{0.0, "0"},
                      FigureCase{std::numeric_limits<double>::infinity(), "inf"},
                      FigureCase{std::numeric_limits<double>::quiet_NaN(), "nan"}));

// Every writer of figures, each given figures that a fixed or scientific
// notation, a changed precision or another base would write differently; and
// none may leave either stream's formatting state changed behind it.
struct WriterCase {
  // Used by the name generator below as the instance's test name, so it must be a valid test name
  // and unique among the cases.
  const char* writer;
  // The lambdas below capture nothing, so each converts to this plain function pointer.
  void (*write)(std::ostream& console, std::ostream& file);
  std::vector<std::string> lines;  // each on both channels
};

class FigureWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(FigureWriter, KeepsTheDefaultFormatting) {
  std::ostringstream console, file;
  // A fresh stream holds the default flags and precision, the reference both channels are compared
  // with after writing.
  const std::ostringstream untouched;
  GetParam().write(console, file);
  for (const std::string& line : GetParam().lines) {
    EXPECT_NE(console.str().find(line + "\n"), std::string::npos) << line << "\n" << console.str();
    EXPECT_NE(file.str().find(line + "\n"), std::string::npos) << line << "\n" << file.str();
  }
  // A writer that sets fixed, scientific, a base or a precision must restore it, or the next
  // figure written on the same stream would print differently.
  for (const std::ostringstream* channel : {&console, &file}) {
    EXPECT_EQ(channel->flags(), untouched.flags());
    EXPECT_EQ(channel->precision(), untouched.precision());
  }
}

// Below 1e-4, so these seconds print in scientific notation.
constexpr double tiny_seconds = 1.234e-05;

INSTANTIATE_TEST_SUITE_P(
    EveryWriter, FigureWriter,
    ::testing::Values(WriterCase{"banner",
                                 [](std::ostream& console, std::ostream& file) {
                                   // The thread count 4096 must print as a plain decimal, not
                                   // 4.096e+03 or in another base.
                                   write_banner_lines(console, file, 4096);
                                 },
                                 {"Thread(s): 4096"}},
                      WriterCase{
                          "baseline",
                          [](std::ostream& console, std::ostream& file) {
                            // rate_of(1.234e-05) = 16777216 / 1.234e-05 ≈ 1.35958e12, so the rate
                            // line reads 1.35958e+06 millions, and with factor 8 the megabytes are
                            // 1.35958e12 × 8 / 2^20 ≈ 1.03728e+07.
                            Measurement measurement{0.0, tiny_seconds, rate_of(tiny_seconds)};
                            write_measurement_lines(console, file, kernel_registry[2], measurement);
                          },
                          {"The system spent: 1.234e-05 Secs. ",
                           "It was: 1.35958e+06 Millions Executions/sec.",
                           "Conventionally, it was: 1.03728e+07 MB/sec."}},
                      WriterCase{"worker",
                                 [](std::ostream& console, std::ostream& file) {
                                   // Same figures as the baseline case, now behind the worker
                                   // number and host prefix.
                                   write_worker_lines(console, file, kernel_registry[2], 4095, "n7",
                                                      tiny_seconds, rate_of(tiny_seconds));
                                 },
                                 {"Thread:4095 @n7 The system spent: 1.234e-05 Secs. ",
                                  "Thread:4095 @n7 It was: 1.35958e+06 Millions Executions/sec.",
                                  "Conventionally, it was: 1.03728e+07 MB/sec."}},
                      WriterCase{"summary",
                                 [](std::ostream& console, std::ostream& file) {
                                   // Overall 1.5e12 prints as 1.5e+06 millions and 1.5e12 × 8 /
                                   // 2^20 ≈ 1.14441e+07 MB; the average 0.25 gives 0.25 × 8 / 2^20
                                   // ≈ 1.90735e-06 MB, reaching scientific notation from below.
                                   write_phase_summary_lines(console, file, kernel_registry[2],
                                                             PhaseSums{1.5e12, 0.5, 0.25});
                                 },
                                 {"Overall, It was: 1.5e+06 Millions Executions/sec.",
                                  "Conventionally, it was: 1.14441e+07 MB/sec.",
                                  "Multi-Thread Improvements: 0.5 times.",
                                  "Conventionally, it was: 1.90735e-06 MB/sec."}}),
    [](const ::testing::TestParamInfo<WriterCase>& param_info) { return param_info.param.writer; });

// The banner's thread count is an int; a negative value keeps its sign. Only the file stream is
// checked.
TEST(IntFigure, IsAPlainSignedDecimal) {
  const struct {
    int value;
    const char* line;
  } cases[] = {{4, "Thread(s): 4\n"}, {4096, "Thread(s): 4096\n"}, {-1, "Thread(s): -1\n"}};
  for (const auto& c : cases) {
    std::ostringstream console, file;
    write_banner_lines(console, file, c.value);
    EXPECT_NE(file.str().find(c.line), std::string::npos) << file.str();
  }
}

TEST(DerivedFigures, FollowFromTheRate) {
  // Half a second for 16777216 operations.
  double rate = rate_of(0.5);
  // Exact equality holds because 16777216 / 0.5 and the power-of-two scalings below lose no bits.
  EXPECT_EQ(rate, 33554432.0);
  EXPECT_EQ(millions_per_second(rate), 33.554432);
  // 33554432 × 16 / 2^20 = 512; with factor 8 it is 256.
  EXPECT_EQ(megabytes_per_second(rate, 16.0), 512.0);
  EXPECT_EQ(megabytes_per_second(rate, 8.0), 256.0);
  EXPECT_EQ(rate_of(0.25), 67108864.0);
}

// Megabytes were once figured as rate x factor x 0.0009765625 x 0.0009765625;
// the divisions by 1024 must give the same double for every rate, from the
// subnormal to the overflowing.
TEST(DerivedFigures, MegabytesAreTheRateTimesTheFactorOverTwoToTheTwenty) {
  // Compares bit patterns instead of using ==, so infinite and NaN results are compared too, and
  // -0 and 0 count as different.
  auto bits = [](double value) {
    std::uint64_t word;
    std::memcpy(&word, &value, sizeof word);
    return word;
  };
  std::uint64_t mismatches = 0, checked = 0;
  for (double factor : {8.0, 16.0}) {
    // Steps by a factor of 1 + 2^-10 from the smallest subnormal until the rate overflows to
    // infinity; adding denorm_min each step keeps the tiniest rates moving, where the
    // multiplication alone rounds back to the same value.
    for (double rate = std::numeric_limits<double>::denorm_min(); std::isfinite(rate);
         rate = rate * 1.0009765625 + std::numeric_limits<double>::denorm_min()) {
      // Each rate, the double just below it, and its reciprocal, which covers the huge end (1 /
      // denorm_min is infinite) while rate is still small.
      for (double value : {rate, std::nextafter(rate, 0.0), 1.0 / rate}) {
        double expected = value * factor * 0.0009765625 * 0.0009765625;
        if (bits(megabytes_per_second(value, factor)) != bits(expected)) ++mismatches;
        ++checked;
      }
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // Guards that the loop really swept the range instead of stopping early.
  EXPECT_GT(checked, 1000000u);
}

}  // namespace
}  // namespace vellastron
