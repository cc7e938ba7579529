// SPDX-License-Identifier: MIT

#include "support/files_and_waiting.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <thread>

#include "platform/process_environment.h"

namespace zel::test {

namespace fs = std::filesystem;

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  constexpr std::chrono::milliseconds kStep{10};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Each look but the first follows a step's sleep, so the count holds the
  // loop to the limit even where the clock is coarse.
  const std::int64_t looks = limit / kStep + 1;
  for (std::int64_t look = 1;; ++look) {
    if (done()) return true;
    if (look >= looks || std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStep);
  }
}

// Appended rather than "_" + ...: GCC 12 at -O3 misreads that as an
// overlapping copy (-Wrestrict).
std::string ProcessTestSuffix() { return std::string("_").append(std::to_string(platform::ProcessId())); }

std::string ProcessTestName(const std::string& what) { return "ZEL_TEST_" + what + ProcessTestSuffix(); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

ScratchFolder::ScratchFolder(const std::string& name)
    : path_(fs::path(::testing::TempDir()) / ProcessTestName(name)) {
  fs::remove_all(path_);
  fs::create_directories(path_);
}

ScratchFolder::~ScratchFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScopedSettingsFile::ScopedSettingsFile(fs::path path, const std::string& text) : path_(std::move(path)) {
  Write(text);
  config_.emplace("ZELMAIL_CONFIG", path_.string());
}

ScopedSettingsFile::~ScopedSettingsFile() {
  config_.reset();
  std::error_code ignored;
  fs::remove(path_, ignored);
}

void ScopedSettingsFile::Write(const std::string& text) const { std::ofstream(path_, std::ios::binary) << text; }

}  // namespace zel::test
