/*
 * Builds the three kernel entries, one constexpr function each, and lays them out in
 * kernel_registry in the order that the baseline and the phases use: allocation power, low speed,
 * high speed.
 */
#include "kernels/kernel_registry.h"

namespace vellastron {

namespace {

// Each field is set by name, so that no two texts can change places unseen.

constexpr KernelEntry allocation_power_entry() {
  // Value-initialised first, so any field not set below is zero or null.
  KernelEntry entry{};
  entry.kernel = &allocation_power_kernel;
  entry.title = "Power of Memory Allocation.";
  entry.rate_unit = " Millions Allocations/sec.";
  // Zero turns off every MB/sec line of this kernel, in the baseline and in the phase alike.
  entry.megabytes_factor = 0.0;
  // The title goes to both channels before the timed run; the other two kernels put it at the top
  // of each channel's block instead.
  entry.baseline.title_before_measurement = true;
  entry.baseline.blank_lines_in_block = 0;
  entry.baseline.blank_lines_after_block = 1;
  entry.phase.opens_with_blank_line = false;
  entry.phase.seconds_text_console = "This thread spent: ";
  entry.phase.seconds_text_file = "This thread spent: ";
  entry.phase.total_text = "Overall, it was: ";
  entry.phase.average_unit_console = " Millions Allocations/sec.";
  entry.phase.average_unit_file = " Millions Allocations/sec.";
  entry.phase.ends_with_blank_line = true;
  return entry;
}

constexpr KernelEntry low_speed_entry() {
  KernelEntry entry{};
  entry.kernel = &low_speed_kernel;
  entry.title = "Low speeds:";
  entry.rate_unit = " Millions Executions/sec.";
  // Each operation counts as 16 bytes: 1,000,000 operations/sec gives 16,000,000 / 1,048,576 =
  // 15.2587890625 MB/sec.
  entry.megabytes_factor = 16.0;
  entry.baseline.title_before_measurement = false;
  entry.baseline.blank_lines_in_block = 1;
  entry.baseline.blank_lines_after_block = 0;
  entry.phase.opens_with_blank_line = true;
  entry.phase.seconds_text_console = "The system spent: ";
  entry.phase.seconds_text_file = "The spent: ";
  entry.phase.total_text = "Overall, It was: ";
  entry.phase.average_unit_console = " Millions Millions Executions/sec.";
  entry.phase.average_unit_file = " Millions Allocations/sec.";
  entry.phase.ends_with_blank_line = true;
  return entry;
}

constexpr KernelEntry high_speed_entry() {
  KernelEntry entry{};
  entry.kernel = &high_speed_kernel;
  entry.title = "High speeds:";
  entry.rate_unit = " Millions Executions/sec.";
  // Each operation counts as 8 bytes, half the low speed factor, so an equal rate shows half the
  // MB/sec.
  entry.megabytes_factor = 8.0;
  entry.baseline.title_before_measurement = false;
  entry.baseline.blank_lines_in_block = 1;
  entry.baseline.blank_lines_after_block = 1;
  entry.phase.opens_with_blank_line = true;
  entry.phase.seconds_text_console = "The system spent: ";
  entry.phase.seconds_text_file = "The system spent: ";
  entry.phase.total_text = "Overall, It was: ";
  entry.phase.average_unit_console = " Millions Millions Executions/sec.";
  entry.phase.average_unit_file = " Millions Allocations/sec.";
  // The last entry in registry order writes no blank line after its average block.
  entry.phase.ends_with_blank_line = false;
  return entry;
}

}  // namespace

// Evaluated from constexpr functions; index i is both baseline step i and phase i.
const KernelEntry kernel_registry[phase_count] = {allocation_power_entry(), low_speed_entry(),
                                                  high_speed_entry()};

}  // namespace vellastron
