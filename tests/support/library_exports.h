// SPDX-License-Identifier: MIT
// The five exports of the shared library, loaded by path and looked up by
// name as a host does. Each object is one load: the library is unloaded
// again when it goes, so the next load starts afresh once MAIL_Done has
// let its worker end.
#pragma once

#include <stdexcept>
#include <string>

#include "platform/dynamic_library.h"

namespace zel::test {

class LibraryExports {
 public:
  explicit LibraryExports(const std::string& path = ZELMAIL_LIBRARY_PATH)
      : library_(platform::DynamicLibrary::Open(path)) {
    if (!library_.IsOpen()) throw std::runtime_error("cannot load " + path);
    Bind("MAIL_Init", Init);
    Bind("MAIL_InitSMTP", InitSMTP);
    Bind("MAIL_InitMAPI", InitMAPI);
    Bind("MAIL_SendPlainMailQueued", SendPlainMailQueued);
    Bind("MAIL_Done", Done);
  }
  ~LibraryExports() { library_.Close(); }
  LibraryExports(const LibraryExports&) = delete;
  LibraryExports& operator=(const LibraryExports&) = delete;

  int (*Init)(int) = nullptr;
  int (*InitSMTP)(const char*, unsigned) = nullptr;
  int (*InitMAPI)(const char*, const char*, const char*) = nullptr;
  int (*SendPlainMailQueued)(const char*, const char*, const char*, const char*) = nullptr;
  void (*Done)() = nullptr;

 private:
  template <typename F>
  void Bind(const char* name, F& f) {
    f = reinterpret_cast<F>(library_.Symbol(name));
    if (f == nullptr) throw std::runtime_error(std::string("no export ") + name);
  }

  platform::DynamicLibrary library_;
};

}  // namespace zel::test
