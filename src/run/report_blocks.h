#pragma once

#include <ostream>
#include <string>

namespace vellastron {

extern const char* const banner_line;
extern const char* const refusal_banner_line;
extern const char* const rights_notice_line;
extern const char* const support_contact_line;
extern const char* const thread_level_refusal_text;

// The lines that open the report: console first, then the file, as the
// console's reader sees them appear.
void write_banner_lines(std::ostream& console, std::ostream& file, int process_count);
// The root's block when the job has more processes than the tables hold.
void write_process_count_refusal_block(std::ostream& console);
// The console's closing lines up to the prompt; saved tells whether the
// results file holds the whole report.
void write_closing_block(std::ostream& console, const std::string& results_path, bool saved);

// The root's run sequence opens and ends its report with these two: they
// write to the process's own console and results file (see
// kernels/report_channels.h for how the writers are named).
// Opens the results file, then writes the banner lines.
void write_banner_block();
// Closes the results file, writes the closing block to the console and waits
// for the user; returns false when the results file was not saved whole.
bool write_closing_block();

}  // namespace vellastron
