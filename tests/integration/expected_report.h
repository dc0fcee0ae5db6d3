#pragma once

// Reports written out by hand in tests/integration/expected, where @DIR@
// stands for the launch directory, and the refusal texts beside them.

#include <string>

#include "support/read_file.h"

namespace vellastron_test {

inline std::string expected_text(const std::string& name) {
  return read_file(std::string(VELLASTRON_EXPECTED_DIR) + "/" + name);
}

inline std::string expected_report(const std::string& name, const std::string& launch_directory) {
  std::string report = expected_text(name);
  const std::string marker = "@DIR@";
  for (auto at = report.find(marker); at != std::string::npos; at = report.find(marker, at)) {
    report.replace(at, marker.size(), launch_directory);
    at += launch_directory.size();
  }
  return report;
}

}  // namespace vellastron_test
