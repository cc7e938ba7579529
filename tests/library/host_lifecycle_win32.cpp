// A Windows host program that loads ZELMail.dll by path, as hosts do, and
// leaves it in one of the ways a host may: with or without MAIL_Done, by
// FreeLibrary or by exit, idle or with a delivery in hand. It prints
// "in-hand" once the worker is talking to its silent server, and exits 0
// if nothing went wrong. The scenario names are those of the POSIX host:
// "dlclose" stands for FreeLibrary.
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

struct Exports {
  int(__cdecl* init)(int);
  int(__cdecl* initSmtp)(const char*, unsigned);
  int(__cdecl* send)(const char*, const char*, const char*, const char*);
  void(__cdecl* done)();
};

template <typename F>
void Bind(HMODULE lib, const char* name, F& f) {
  f = reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
  if (f == nullptr) {
    std::fprintf(stderr, "missing export %s\n", name);
    std::exit(3);
  }
}

// A server that accepts and never answers, so the worker's delivery stays
// in hand until its time limit.
SOCKET SilentServer(unsigned* port) {
  WSADATA data;
  if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) std::exit(4);
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int len = sizeof addr;
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(s, 8) != 0 || ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    std::exit(4);
  *port = ntohs(addr.sin_port);
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: host_lifecycle LIBRARY SCENARIO\n");
    return 2;
  }
  const std::string scenario = argv[2];
  HMODULE lib = ::LoadLibraryA(argv[1]);
  if (lib == nullptr) {
    std::fprintf(stderr, "cannot load %s: error %lu\n", argv[1], ::GetLastError());
    return 3;
  }
  Exports x{};
  Bind(lib, "MAIL_Init", x.init);
  Bind(lib, "MAIL_InitSMTP", x.initSmtp);
  Bind(lib, "MAIL_SendPlainMailQueued", x.send);
  Bind(lib, "MAIL_Done", x.done);

  unsigned port = 0;
  const SOCKET server = SilentServer(&port);
  if (x.init(0) != 1 || x.initSmtp("127.0.0.1", port) != 1) return 5;
  if (scenario.find("delivery") != std::string::npos) {
    for (int i = 0; i < 3; ++i) x.send("a@example.org", "b@example.org", "subject", "body");
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(server, &readable);
    timeval limit{10, 0};
    bool inHand = false;
    if (::select(0, &readable, nullptr, nullptr, &limit) == 1)
      inHand = ::accept(server, nullptr, nullptr) != INVALID_SOCKET;
    std::printf("%s\n", inHand ? "in-hand" : "no-connection");
    std::fflush(stdout);
  }

  // The worker holds the DLL while it runs and lets go as it ends: after
  // MAIL_Done the host's FreeLibrary unloads it, without MAIL_Done it stays.
  if (scenario == "done-then-dlclose") {
    x.done();
    if (!::FreeLibrary(lib)) return 6;
    if (::GetModuleHandleA(argv[1]) != nullptr) return 7;
  } else if (scenario == "dlclose-idle" || scenario == "dlclose-in-delivery") {
    if (!::FreeLibrary(lib)) return 6;
    if (::GetModuleHandleA(argv[1]) == nullptr) return 8;
  } else if (scenario == "exit-idle" || scenario == "exit-in-delivery") {
    std::exit(0);
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  return 0;
}
