// SPDX-License-Identifier: MIT
// A host program that loads the library by path, as hosts do, and leaves
// it in one of the ways a host may: with or without MAIL_Done, by unloading
// it ("dlclose", FreeLibrary on Windows) or by exit, idle or with a delivery
// in hand, and with another of its threads held by a full queue. It prints
// "in-hand" once the worker is talking to its silent server, and exits 0 if
// nothing went wrong.
//
//   host_lifecycle LIBRARY SCENARIO
//   host_lifecycle LIBRARY exit-while-sending[-tls-host] PORT MICROSECONDS
//   host_lifecycle LIBRARY done-at-exit[-tls-host] PORT MICROSECONDS
//   host_lifecycle LIBRARY done-while-sending[-tls-host] PORT MICROSECONDS
//
// The second queues mails for a real server on 127.0.0.1:PORT (over TLS
// when the settings file asks for it) and calls exit() that long after;
// with "-tls-host" the host has started the system's TLS library for
// itself before it loads the library. "done-at-exit" calls MAIL_Done from
// an exit handler it registered before it loaded the library, so that it
// runs after the library's own exit-time destructors; it exits 11 if
// MAIL_Done took longer than kDoneAtExitLimit. "done-while-sending" calls
// MAIL_Done itself at that moment, then exits: 11 if it took longer than
// kDoneLimit.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include "host_lifecycle.h"
#include "platform/dynamic_library.h"
#include "support/loopback_socket.h"

namespace {

namespace loopback = zel::test::loopback;

struct Exports {
  int (*init)(int);
  int (*initSmtp)(const char*, unsigned);
  int (*send)(const char*, const char*, const char*, const char*);
  void (*done)();
};

// MAIL_Done at the end of the process cuts off at once and waits only
// while the worker writes down what became of each mail: within its bound
// and one second. The settings of the "done-at-exit" runs make the bound
// 5 s (shutdown_seconds).
constexpr std::chrono::milliseconds kDoneAtExitLimit{6000};
// MAIL_Done's bound and one second; the settings of the "done-while-sending"
// runs make the bound 1 s.
constexpr std::chrono::milliseconds kDoneLimit{2000};

void (*doneForTheExit)() = nullptr;

void DoneAtExit() {
  if (doneForTheExit == nullptr) return;
  const auto start = std::chrono::steady_clock::now();
  doneForTheExit();
  if (std::chrono::steady_clock::now() - start > kDoneAtExitLimit) {
    std::fprintf(stderr, "MAIL_Done at exit took longer than %lld ms\n",
                 static_cast<long long>(kDoneAtExitLimit.count()));
    std::fflush(stderr);
    std::_Exit(11);
  }
}

template <typename F>
void Bind(const zel::platform::DynamicLibrary& lib, const char* name, F& f) {
  f = reinterpret_cast<F>(lib.Symbol(name));
  if (f == nullptr) {
    std::fprintf(stderr, "missing export %s\n", name);
    std::exit(3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const std::string named = argc > 2 ? argv[2] : "";
  const bool doneAtExit = named.rfind("done-at-exit", 0) == 0;
  const bool doneWhileSending = named.rfind("done-while-sending", 0) == 0;
  const bool whileSending =
      argc == 5 && (named.rfind("exit-while-sending", 0) == 0 || doneAtExit || doneWhileSending);
  // Before the library is loaded, so that it runs after the library's
  // exit-time destructors (and after the host's own TLS cleanup).
  if (whileSending && doneAtExit) std::atexit(DoneAtExit);
  if (whileSending && named.size() > 9 && named.compare(named.size() - 9, 9, "-tls-host") == 0)
    StartTlsLibraryInTheHost();
  if (argc != 3 && !whileSending) {
    std::fprintf(stderr, "usage: host_lifecycle LIBRARY SCENARIO\n");
    return 2;
  }
  const std::string path = argv[1], scenario = argv[2];
  zel::platform::DynamicLibrary lib = zel::platform::DynamicLibrary::Open(path);
  if (!lib.IsOpen()) {
    std::fprintf(stderr, "cannot load %s\n", path.c_str());
    return 3;
  }
  Exports x{};
  Bind(lib, "MAIL_Init", x.init);
  Bind(lib, "MAIL_InitSMTP", x.initSmtp);
  Bind(lib, "MAIL_SendPlainMailQueued", x.send);
  Bind(lib, "MAIL_Done", x.done);

  if (whileSending) {
    // The moment of the exit is the point: anywhere in a session, in the
    // TLS handshake or out of it, nothing may crash.
    if (x.init(0) != 1 || x.initSmtp("127.0.0.1", static_cast<unsigned>(std::atoi(argv[3]))) != 1) return 5;
    for (int i = 0; i < 4; ++i) x.send("a@example.org", "b@example.org", "subject", "body");
    if (doneAtExit) doneForTheExit = x.done;
    std::this_thread::sleep_for(std::chrono::microseconds(std::atol(argv[4])));
    if (doneWhileSending) {
      const auto start = std::chrono::steady_clock::now();
      x.done();
      if (std::chrono::steady_clock::now() - start > kDoneLimit) {
        std::fprintf(stderr, "MAIL_Done took longer than %lld ms\n", static_cast<long long>(kDoneLimit.count()));
        return 11;
      }
    }
    std::exit(0);
  }

  // A server that accepts and never answers, so the worker's delivery stays
  // in hand until its time limit.
  unsigned port = 0;
  const loopback::Socket server = loopback::Bind(&port);
  if (server == loopback::kNoSocket || !loopback::Listen(server, 8)) return 4;
  if (x.init(0) != 1 || x.initSmtp("127.0.0.1", port) != 1) return 5;
  const bool held = scenario.rfind("held-", 0) == 0;
  loopback::Socket connection = loopback::kNoSocket;
  if (scenario.find("delivery") != std::string::npos || held) {
    // Held: the mail in hand and nine behind it fill the queue.
    for (int i = 0; i < (held ? 10 : 3); ++i) x.send("a@example.org", "b@example.org", "subject", "body");
    const auto deadline = loopback::Clock::now() + std::chrono::seconds(10);
    if (loopback::WaitReadable({server}, deadline) == 0) connection = loopback::Accept(server);
    std::printf("%s\n", connection != loopback::kNoSocket ? "in-hand" : "no-connection");
    std::fflush(stdout);
  }
  std::future<void> heldCaller;
  if (held) {
    heldCaller = std::async(std::launch::async, [&] { x.send("late@example.org", "b@example.org", "held", "body"); });
    if (heldCaller.wait_for(std::chrono::milliseconds(50)) != std::future_status::timeout) return 9;
  }
  // Lets MAIL_Done's drain end at once: the mail in hand fails and the
  // ones behind it find no server.
  auto closeServer = [&] {
    loopback::Close(connection);
    loopback::Close(server);
  };

  // The worker holds the library while it runs and lets go once it has
  // ended: after MAIL_Done the host's unload takes it away, without
  // MAIL_Done it stays.
  if (scenario == "done-then-dlclose") {
    x.done();
    lib.Close();
    if (StillLoaded(path)) return 7;
  } else if (scenario == "dlclose-idle" || scenario == "dlclose-in-delivery") {
    lib.Close();
    if (!StillLoaded(path)) return 8;
  } else if (scenario == "exit-idle" || scenario == "exit-in-delivery" || scenario == "held-exit") {
    std::exit(0);
  } else if (scenario == "held-done-exit" || scenario == "held-done-dlclose") {
    // MAIL_Done on another thread releases the held caller. The host may
    // exit the moment MAIL_Done has returned; it unloads once it knows its
    // own held thread has returned too, as a host must (MAIL_Done answers
    // for the library's threads only), and then the library is gone.
    std::thread done(x.done);
    closeServer();
    done.join();
    if (scenario == "held-done-exit") std::exit(0);
    heldCaller.get();
    lib.Close();
    if (StillLoaded(path)) return 7;
  } else if (scenario == "dlclose-then-done") {
    // Not supported (the code of MAIL_Done may be gone), but it must not hang.
    lib.Close();
    x.done();
  } else {
    std::fprintf(stderr, "unknown scenario %s\n", scenario.c_str());
    return 2;
  }
  return 0;
}
