// SPDX-License-Identifier: MIT

#include "platform/dynamic_library.h"

#include <dlfcn.h>

namespace zel::platform {

DynamicLibrary DynamicLibrary::Open(const std::string& path) {
  // dlopen takes an empty name for the program itself, whose own symbols
  // must never pass for a library's.
  if (path.empty()) return {};
  return DynamicLibrary(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL));
}

void* DynamicLibrary::Symbol(const char* name) const {
  return handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
}

void DynamicLibrary::Close() {
  if (handle_ != nullptr) ::dlclose(handle_);
  handle_ = nullptr;
}

}  // namespace zel::platform
