// SPDX-License-Identifier: MIT
// What this process holds of the system, for tests that must leave it as
// they found it: open descriptors and resident memory.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <fstream>

namespace zel::test {

// Entries of /proc/self/fd, less the one the listing itself opens.
inline std::size_t OpenDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;
}

// Resident set size in bytes (/proc/self/statm, second field in pages).
inline std::size_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace zel::test
