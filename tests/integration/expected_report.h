#pragma once

// Reports written out by hand in tests/integration/expected, where @DIR@
// stands for the launch directory.

#include <string>

#include "support/read_file.h"

namespace vellastron_test {

inline std::string expected_report(const std::string& name, const std::string& launch_directory) {
  std::string report = read_file(std::string(VELLASTRON_EXPECTED_DIR) + "/" + name);
  const std::string marker = "@DIR@";
  for (auto at = report.find(marker); at != std::string::npos; at = report.find(marker, at)) {
    report.replace(at, marker.size(), launch_directory);
    at += launch_directory.size();
  }
  return report;
}

}  // namespace vellastron_test
