/*
 * Writes the report's fixed opening and closing text. write_banner_lines sends the full banner to
 * the console and a shorter form of it to the results file, while the refusal block goes to the
 * console only. The two no-argument blocks bind these writers to std::cout, results_file and the
 * shared process state. The banner block must run first because it opens the file that the rest of
 * the run writes to, and the closing block closes that file before reporting whether it was saved.
 */
#include "run/report_blocks.h"

#include <iostream>

#include "kernels/report_channels.h"
#include "run/console_input.h"
#include "run/process_state.h"
#include "run/results_file.h"

namespace vellastron {

const char* const banner_line =
    "Koravel :: Vellastron Benchmark MultiProcessor Memory for Windows Clusters on Zoz Az system "
    "2023.03.06.";
const char* const refusal_banner_line =
    "Koravel ::  Vellastron Benchmark MultiProcessor Memory for Windows Clusters on Zoz Az system "
    "2023.03.06.";
const char* const rights_notice_line =
    "Copyright (c) 2023 the Vellastron project contributors. MIT License: free to use, no "
    "warranty.";
const char* const support_contact_line =
    "Support: open an issue in the Vellastron project's tracker.";
const char* const thread_level_refusal_text = "MPI do not Support Multiple thread\n";

void write_banner_lines(std::ostream& console, std::ostream& file, int process_count) {
  console << std::endl;
  console << banner_line << std::endl;
  console << rights_notice_line << std::endl;
  console << support_contact_line << std::endl;
  console << std::endl;
  console << std::endl;
  console << std::endl;
  // The console gets three blank lines before the thread count; the file gets only the banner line
  // and the count.
  console << "Thread(s): " << process_count << std::endl;
  console << std::endl;
  file << banner_line << std::endl;
  file << std::endl;
  file << "Thread(s): " << process_count << std::endl;
  file << std::endl;
  write_line_to_both(console, file, "Force to be single thread.");
  write_line_to_both(console, file);
}

void write_process_count_refusal_block(std::ostream& console) {
  console << std::endl;
  console << refusal_banner_line << std::endl;
  console << rights_notice_line << std::endl;
  console << support_contact_line << std::endl;
  console << std::endl;
  console << "The number of threads has reached the limits, the program terminates." << std::endl;
  console << std::endl;
}

void write_closing_block(std::ostream& console, const std::string& results_path, bool saved) {
  console << std::endl;
  console << std::endl;
  // Either way the path is printed: when saving failed, it becomes a warning instead of a
  // location.
  if (saved) {
    console << "Results have been saved in a file and you can find it at: " << results_path
            << std::endl;
  } else {
    console << "Results could not be saved in a file at: " << results_path << std::endl;
  }
  console << std::endl;
  console << "Press Enter to Exit." << std::endl;
}

void write_banner_block() {
  // If creation fails, the reason goes to std::cerr and results_file keeps its failbit. Later
  // writes to the file are then dropped, while the console still shows the banner.
  open_results_file(std::cerr);
  write_banner_lines(std::cout, results_file, world_size);
}

bool write_closing_block() {
  // The file is closed before the path is shown, so that a write that failed
  // at the last flush still turns the path line into a warning.
  bool saved = close_results_file(std::cerr);
  // The path is built from the directory captured at process start, not the current one; "(null)"
  // appears when that directory could not be read.
  write_closing_block(std::cout, make_results_file_path(launch_directory, results_file_name),
                      saved);

  // A line typed during the run does not answer the prompt.
  wait_for_enter();
  return saved;
}

}  // namespace vellastron
