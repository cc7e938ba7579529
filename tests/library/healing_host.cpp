// SPDX-License-Identifier: MIT
// A host of the library for settings_healing_test.py: loads the library
// at argv[1] by path, as hosts do, and sends argv[3] mails to 127.0.0.1,
// port argv[2]. With "emfile" as argv[4] it first takes every descriptor
// the process may have, starts the library (MAIL_Init) so, and frees them
// before it configures SMTP and queues: a passing cause at the settings'
// first read. Exit 0 once MAIL_Done has returned; 2 for a setup that failed.
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

template <typename F>
F Find(void* library, const char* name) {
  void* f = ::dlsym(library, name);
  if (f == nullptr) {
    std::fprintf(stderr, "healing_host: no %s\n", name);
    std::exit(2);
  }
  return reinterpret_cast<F>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: healing_host LIBRARY PORT COUNT emfile|plain\n");
    return 2;
  }
  void* library = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "healing_host: %s\n", ::dlerror());
    return 2;
  }
  const auto init = Find<int (*)(int)>(library, "MAIL_Init");
  const auto initSmtp = Find<int (*)(const char*, unsigned)>(library, "MAIL_InitSMTP");
  const auto send = Find<int (*)(const char*, const char*, const char*, const char*)>(library, "MAIL_SendPlainMailQueued");
  const auto done = Find<void (*)()>(library, "MAIL_Done");
  const unsigned port = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const int count = std::atoi(argv[3]);
  std::vector<int> held;
  if (std::strcmp(argv[4], "emfile") == 0) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max < 256 ? limit.rlim_max : 256;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    for (int i = 0; i < 4096; ++i) {
      const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      if (fd < 0) break;
      held.push_back(fd);
    }
    if (errno != EMFILE) {
      std::fprintf(stderr, "healing_host: the descriptors did not run out\n");
      return 2;
    }
  }
  const int started = init(0);
  for (const int fd : held) ::close(fd);
  if (started != 1 || initSmtp("127.0.0.1", port) != 1) {
    std::fprintf(stderr, "healing_host: MAIL_Init or MAIL_InitSMTP refused\n");
    return 2;
  }
  for (int i = 0; i < count; ++i)
    send("rcpt@example.org", "host@example.org", ("healing " + std::to_string(i)).c_str(), "body\n");
  done();
  return 0;
}
