// SPDX-License-Identifier: MIT

#include <dlfcn.h>
#include <openssl/ssl.h>

#include "host_lifecycle.h"

bool StillLoaded(const std::string& path) {
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) ::dlclose(handle);
  return handle != nullptr;
}

// OpenSSL then registers its exit-time cleanup, as it does by default.
void StartTlsLibraryInTheHost() { OPENSSL_init_ssl(0, nullptr); }
