// SPDX-License-Identifier: MIT

#include "platform/dynamic_library.h"

#include <windows.h>

namespace zel::platform {

DynamicLibrary DynamicLibrary::Open(const std::string& path) {
  // LoadLibraryA("") fails anyway; refusing it here keeps both systems alike.
  if (path.empty()) return {};
  // No error box for a library that is missing or broken: the host's user
  // cannot do anything about it, and the caller gets a closed library.
  const UINT previous = ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = ::LoadLibraryA(path.c_str());
  ::SetErrorMode(previous);
  return DynamicLibrary(reinterpret_cast<void*>(module));
}

void* DynamicLibrary::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void DynamicLibrary::Close() {
  if (handle_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(handle_));
  handle_ = nullptr;
}

}  // namespace zel::platform
