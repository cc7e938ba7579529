// SPDX-License-Identifier: MIT
// A shared library loaded by path and the symbols it exports. The handle is
// a plain word, trivially destructible, so a process-wide binding can outlive
// every thread that uses it. Any thread may call; Close only once, and only
// when nobody uses the library's symbols any more.
#pragma once

#include <string>

namespace zel::platform {

class DynamicLibrary {
 public:
  constexpr DynamicLibrary() = default;

  // Loads the library at `path` with every symbol resolved now; a library
  // that fails to load, and an empty path, give a closed library.
  static DynamicLibrary Open(const std::string& path);

  bool IsOpen() const { return handle_ != nullptr; }
  // The address of the exported symbol `name`; null when it is missing or
  // the library is closed.
  void* Symbol(const char* name) const;
  // Unloads the library; afterwards it is closed.
  void Close();

 private:
  explicit DynamicLibrary(void* handle) : handle_(handle) {}

  void* handle_ = nullptr;
};

}  // namespace zel::platform
