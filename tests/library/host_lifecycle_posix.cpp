// SPDX-License-Identifier: MIT

#include <dlfcn.h>

#include "host_lifecycle.h"

bool StillLoaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}
