// SPDX-License-Identifier: MIT

#include <windows.h>

#include "mapi/recorder.h"

namespace zel::test {

// GetModuleHandle matches a loaded module by its path and takes no
// reference of its own.
bool Loaded(const std::string& path) { return ::GetModuleHandleA(path.c_str()) != nullptr; }

// Windows has no scope of the program's symbols apart from its modules: a
// module loaded into the process is as close as it gets.
bool LoadIntoProgramScope(const std::string& path) {
  return ::LoadLibraryA(path.c_str()) != nullptr;
}

}  // namespace zel::test
