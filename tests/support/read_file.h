#pragma once

// The tests' one way to read a file: its whole content, byte for byte; empty
// when the file cannot be read.

#include <fstream>
#include <sstream>
#include <string>

namespace vellastron_test {

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vellastron_test
