// SPDX-License-Identifier: MIT
// Small things many tests need, on every system: a bounded wait, a file's
// bytes, a folder of the test's own and a settings file the library finds.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "support/environment.h"

namespace zel::test {

// Checks `done` every few milliseconds until it holds or `limit` has
// passed; whether it held.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);

// "ZEL_TEST_" + `what` + "_" + this process's id: the name of a mutex, an
// event or a file of this process alone, which tests running side by side
// in other processes do not share. Every such name ends in
// ProcessTestSuffix(), which finds them again.
std::string ProcessTestName(const std::string& what);
std::string ProcessTestSuffix();

// The file's bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// A folder under GoogleTest's TempDir, empty when made and removed with
// the object. The process id keeps cases that ctest runs side by side apart.
class ScratchFolder {
 public:
  explicit ScratchFolder(const std::string& name);
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A settings file at `path`, named by ZELMAIL_CONFIG while the object lives.
class ScopedSettingsFile {
 public:
  ScopedSettingsFile(std::filesystem::path path, const std::string& text);
  ~ScopedSettingsFile();
  ScopedSettingsFile(const ScopedSettingsFile&) = delete;
  ScopedSettingsFile& operator=(const ScopedSettingsFile&) = delete;

  // The library reads the file when it starts: a case may change it before.
  void Write(const std::string& text) const;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
  std::optional<ScopedEnvironment> config_;
};

}  // namespace zel::test
