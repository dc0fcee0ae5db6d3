#pragma once

#include <ostream>

// The report goes to two channels: the console and the results file. Every
// function that writes report lines takes its channels as std::ostream&, and
// its name says how many it writes to:
//  - write_..._lines(console, file, ...) writes its lines to both channels;
//  - write_..._block(channel, ...) writes one channel's lines.
// The run sequence's write_banner_block() and write_closing_block() take no
// channel: they open and close the results file and write to the process's
// own console and results file.

namespace vellastron {

// Writes the same report line to both channels, console first: the pieces are
// inserted into each stream on their own, then an end of line flushes it.
// Without pieces it writes a blank line.
template <typename... Pieces>
void write_line_to_both(std::ostream& console, std::ostream& file, const Pieces&... pieces) {
  (console << ... << pieces) << std::endl;
  (file << ... << pieces) << std::endl;
}

}  // namespace vellastron
