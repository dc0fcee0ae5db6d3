#pragma once

#include "kernels/measurement.h"

namespace vellastron {

// One cluster phase per kernel. The baseline run and the cluster phases take
// the kernels in the order of kernel_registry: allocation power, low speed,
// high speed.
constexpr int phase_count = 3;

// Where one kernel's block of the baseline report differs from the others.
struct BaselineTexts {
  bool title_before_measurement;  // otherwise the title opens each channel's block
  int blank_lines_in_block;       // at the end of each channel's block
  int blank_lines_after_block;    // each written on the console, then in the file
};

// Where one kernel's cluster phase differs from the others.
struct PhaseTexts {
  bool opens_with_blank_line;  // before "Multi-Thread Enabled:"
  const char* seconds_text_console;
  const char* seconds_text_file;
  const char* total_text;
  const char* average_unit_console;
  const char* average_unit_file;
  bool ends_with_blank_line;
};

// One kernel and everything the report says about it.
struct KernelEntry {
  const Kernel* kernel;
  const char* title;  // of its baseline block and of its phase
  // After the millions figure of the baseline, worker and total lines.
  const char* rate_unit;
  // The bytes that one operation moves, as a MB/sec figure counts them;
  // 0: no MB/sec lines.
  double megabytes_factor;
  BaselineTexts baseline;
  PhaseTexts phase;
};

extern const KernelEntry kernel_registry[phase_count];

}  // namespace vellastron
