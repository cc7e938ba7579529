// Delivery through a Simple MAPI library bound by path, once per process.
// LoadMapiLibrary runs on host threads, any number at once; SendViaMapi on
// the worker.
#pragma once

#include <string>

namespace zel {

int LoadMapiLibrary(const std::string& path);
unsigned SendViaMapi(int serviceFlag, const std::string& profile, const std::string& password,
                     const std::string& to, const std::string& subject, const std::string& body);

}  // namespace zel
