// The memory figures of this process that benchmarks report, read from /proc/self/status.
// A forked child's own figures start with the pages it shares with its parent, so a child
// that measures what it does reports the growth over its figure at the start.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>

namespace ostak::test_support {

// The field "VmHWM" (peak resident memory) or "VmRSS" (resident now) in KiB; 0 when unknown.
inline long ProcessMemoryKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  const std::string prefix = field + ":";
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(prefix, 0) == 0) return std::atol(line.c_str() + prefix.size());
  }
  return 0;
}

}  // namespace ostak::test_support
