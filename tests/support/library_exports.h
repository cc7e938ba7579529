// The five exports of the shared library, loaded by path and looked up by
// name as a host does. Each object is one load: the library is unloaded
// again when it goes, so the next load starts afresh once MAIL_Done has
// let its worker end.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace zel::test {

class LibraryExports {
 public:
  explicit LibraryExports(const std::string& path = ZELMAIL_LIBRARY_PATH)
      : handle_(::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error("cannot load " + path + ": " + ::dlerror());
    Bind("MAIL_Init", Init);
    Bind("MAIL_InitSMTP", InitSMTP);
    Bind("MAIL_InitMAPI", InitMAPI);
    Bind("MAIL_SendPlainMailQueued", SendPlainMailQueued);
    Bind("MAIL_Done", Done);
  }
  ~LibraryExports() { ::dlclose(handle_); }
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
    f = reinterpret_cast<F>(::dlsym(handle_, name));
    if (f == nullptr) throw std::runtime_error(std::string("no export ") + name);
  }

  void* handle_;
};

}  // namespace zel::test
