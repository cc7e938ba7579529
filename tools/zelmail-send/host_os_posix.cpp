// SPDX-License-Identifier: MIT

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>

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

void SetEnvironment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

unsigned long ProcessId() { return static_cast<unsigned long>(::getpid()); }

std::string MakeTemporaryFile() {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zelmail-send-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

bool OverwriteFile(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ok = n > 0;
    if (ok) bytes.remove_prefix(static_cast<size_t>(n));
  }
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

}  // namespace zelmail_send
