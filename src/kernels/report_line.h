#pragma once

#include <ostream>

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
