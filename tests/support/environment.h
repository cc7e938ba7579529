// SPDX-License-Identifier: MIT
// Environment variables of the test process, set for a scope: ctest runs
// every case in a process of its own, and the variables are set before the
// case starts any thread. The process's own block is changed, which the
// library reads (environment_posix.cpp, environment_win32.cpp).
#pragma once

#include <optional>
#include <string>

namespace zel::test {

// Sets `name` to `value` (which may be ""), or removes it when `value` is
// nullopt.
void SetEnvironment(const std::string& name, const std::optional<std::string>& value);
std::optional<std::string> GetEnvironment(const std::string& name);

// Keeps the library from the user's settings and the caller's ZELMAIL_*
// variables: main() calls it before any test runs.
void UseHermeticSettings();

class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::optional<std::string>& value)
      : name_(std::move(name)), previous_(GetEnvironment(name_)) {
    SetEnvironment(name_, value);
  }
  ~ScopedEnvironment() { SetEnvironment(name_, previous_); }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

}  // namespace zel::test
