/*
 * Builds three KernelTexts values, one constexpr function per kernel, setting each field by name,
 * and lays them out in kernel_texts as allocation power, low speed, high speed. Field for field,
 * they hold the same values as the entries of kernel_registry.
 */
#include "kernels/kernel_texts.h"

namespace vellastron {

namespace {

// Each field is set by name, so that no two texts can change places unseen.

constexpr KernelTexts allocation_power_texts() {
  // Value-initialised, so any field not assigned below stays zero or null.
  KernelTexts texts{};
  texts.kernel = &allocation_power_kernel;
  texts.title = "Power of Memory Allocation.";
  texts.rate_unit = " Millions Allocations/sec.";
  texts.megabytes_factor = 0.0;
  texts.baseline.title_before_measurement = true;
  texts.baseline.blank_lines_in_block = 0;
  texts.baseline.blank_lines_after_block = 1;
  texts.phase.opens_with_blank_line = false;
  texts.phase.seconds_text_console = "This thread spent: ";
  texts.phase.seconds_text_file = "This thread spent: ";
  texts.phase.total_text = "Overall, it was: ";
  texts.phase.average_unit_console = " Millions Allocations/sec.";
  texts.phase.average_unit_file = " Millions Allocations/sec.";
  texts.phase.ends_with_blank_line = true;
  return texts;
}

constexpr KernelTexts low_speed_texts() {
  KernelTexts texts{};
  texts.kernel = &low_speed_kernel;
  texts.title = "Low speeds:";
  texts.rate_unit = " Millions Executions/sec.";
  texts.megabytes_factor = 16.0;
  texts.baseline.title_before_measurement = false;
  texts.baseline.blank_lines_in_block = 1;
  texts.baseline.blank_lines_after_block = 0;
  texts.phase.opens_with_blank_line = true;
  texts.phase.seconds_text_console = "The system spent: ";
  texts.phase.seconds_text_file = "The spent: ";
  texts.phase.total_text = "Overall, It was: ";
  texts.phase.average_unit_console = " Millions Millions Executions/sec.";
  texts.phase.average_unit_file = " Millions Allocations/sec.";
  texts.phase.ends_with_blank_line = true;
  return texts;
}

// Differs from the low speed values only in the kernel, title, megabytes_factor,
// blank_lines_after_block, seconds_text_file and ends_with_blank_line.
constexpr KernelTexts high_speed_texts() {
  KernelTexts texts{};
  texts.kernel = &high_speed_kernel;
  texts.title = "High speeds:";
  texts.rate_unit = " Millions Executions/sec.";
  texts.megabytes_factor = 8.0;
  texts.baseline.title_before_measurement = false;
  texts.baseline.blank_lines_in_block = 1;
  texts.baseline.blank_lines_after_block = 1;
  texts.phase.opens_with_blank_line = true;
  texts.phase.seconds_text_console = "The system spent: ";
  texts.phase.seconds_text_file = "The system spent: ";
  texts.phase.total_text = "Overall, It was: ";
  texts.phase.average_unit_console = " Millions Millions Executions/sec.";
  texts.phase.average_unit_file = " Millions Allocations/sec.";
  // Only these values set ends_with_blank_line to false.
  texts.phase.ends_with_blank_line = false;
  return texts;
}

}  // namespace

// Evaluated from constexpr functions, in the same order as kernel_registry.
const KernelTexts kernel_texts[phase_count] = {allocation_power_texts(), low_speed_texts(),
                                               high_speed_texts()};

}  // namespace vellastron
