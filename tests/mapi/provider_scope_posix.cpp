// SPDX-License-Identifier: MIT

#include <dlfcn.h>

#include "mapi/recorder.h"

namespace zel::test {

// Asks the dynamic loader about provider libraries; RTLD_NOLOAD only looks, and dlclose gives back
// the reference a successful look takes.
bool Loaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

bool LoadIntoProgramScope(const std::string& path) {
  return ::dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL) != nullptr;
}

}  // namespace zel::test
