#include <dlfcn.h>
#include <unistd.h>

#include <climits>

#include "host_os.h"

namespace zelmail_send {

// Next to this program in a build tree (../src) or an installed one (../lib).
std::string DefaultLibraryPath() {
  char self[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    dir.erase(dir.find_last_of('/'));
    for (const char* rel : {"/../src/libZELMail.so.1", "/../lib/libZELMail.so.1"}) {
      const std::string path = dir + rel;
      if (::access(path.c_str(), R_OK) == 0) return path;
    }
  }
  return "libZELMail.so.1";
}

void* LoadLibraryByPath(const std::string& path, std::string& error) {
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) error = ::dlerror();
  return library;
}

void* FindExport(void* library, const char* name) { return ::dlsym(library, name); }

void UnloadLibrary(void* library) { ::dlclose(library); }

void SleepMilliseconds(unsigned milliseconds) { ::usleep(milliseconds * 1000); }

void UseBinaryStdin() {}

}  // namespace zelmail_send
