// A host program that loads the library by path, as hosts do, and leaves
// it in one of the ways a host may: with or without MAIL_Done, by dlclose
// or by exit, idle or with a delivery in hand. It prints "in-hand" once the
// worker is talking to its silent server, and exits 0 if nothing went wrong.
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Exports {
  int (*init)(int);
  int (*initSmtp)(const char*, unsigned);
  int (*send)(const char*, const char*, const char*, const char*);
  void (*done)();
};

template <typename F>
void Bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  if (f == nullptr) {
    std::fprintf(stderr, "missing export %s\n", name);
    std::exit(3);
  }
}

// A server that accepts and never answers, so the worker's delivery stays
// in hand until its time limit.
int SilentServer(unsigned* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::exit(4);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: host_lifecycle LIBRARY SCENARIO\n");
    return 2;
  }
  const std::string scenario = argv[2];
  void* lib = ::dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], ::dlerror());
    return 3;
  }
  Exports x{};
  Bind(lib, "MAIL_Init", x.init);
  Bind(lib, "MAIL_InitSMTP", x.initSmtp);
  Bind(lib, "MAIL_SendPlainMailQueued", x.send);
  Bind(lib, "MAIL_Done", x.done);

  unsigned port = 0;
  const int server = SilentServer(&port);
  if (x.init(0) != 1 || x.initSmtp("127.0.0.1", port) != 1) return 5;
  const bool inDelivery = scenario.find("delivery") != std::string::npos;
  if (inDelivery) {
    for (int i = 0; i < 3; ++i) x.send("a@example.org", "b@example.org", "subject", "body");
    pollfd p{server, POLLIN, 0};
    if (::poll(&p, 1, 10000) == 1) {
      const int conn = ::accept(server, nullptr, nullptr);
      std::printf("%s\n", conn >= 0 ? "in-hand" : "no-connection");
    } else {
      std::printf("no-connection\n");
    }
    std::fflush(stdout);
  }

  if (scenario == "done-then-dlclose") {
    x.done();
    if (::dlclose(lib) != 0) return 6;
  } else if (scenario == "dlclose-idle" || scenario == "dlclose-in-delivery") {
    if (::dlclose(lib) != 0) return 6;
  } else if (scenario == "exit-idle" || scenario == "exit-in-delivery") {
    std::exit(0);
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  return 0;
}
