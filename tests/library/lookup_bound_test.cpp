// SPDX-License-Identifier: MIT
// MAIL_Done's bound while the worker waits for a name server that never
// answers. The case runs with a network and a mount namespace of its own
// (root only): there "localhost" is asked of a name server on 127.0.0.1
// that reads every query and answers none, so nothing leaves the machine
// and no other name is looked up. On Linux a helper process of the test
// makes the namespace and is the name server; the Windows build runs under
// Wine inside one that silent_resolver.sh makes, with its name server.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/environment.h"
#include "support/files_and_waiting.h"
#include "support/recording_transport.h"

#if !defined(_WIN32)
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>

#include "platform/https_post.h"
#include "support/child_process.h"
#include "support/library_exports.h"
#include "support/smtp_servers.h"
#endif

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::chrono::milliseconds kBound{1500};
constexpr std::chrono::milliseconds kGrace{1000};

// Queues a mail for "localhost", waits until `queried` says the worker's
// query has reached the silent name server, and stops: 0 when MAIL_Done
// kept its bound, with how long it took in `took`.
template <typename Queried>
int StopDuringLookup(Queried queried, std::chrono::milliseconds* took) {
  MailerTimings timings;
  timings.shutdownBound = kBound;
  test::TestLibrary library(SystemTransport(), timings);
  if (library.StartMailer(0) != 1 || library.ConfigureSmtp("localhost", 25) != 1) return 3;
  library.QueueMail("ann@example.org", "host@example.org", "lookup", "body\r\n");
  if (!queried()) return 4;
  const auto start = Clock::now();
  library.StopMailer(true);
  *took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  if (*took > kBound + kGrace) return 5;
  if (library.Mailer()->ThreadRunning()) return 6;
  return 0;
}

#if !defined(_WIN32)
constexpr int kCannotIsolate = 77;

// `text` over `target`, for this mount namespace only.
bool Cover(const std::string& target, const std::string& text, const std::string& scratch) {
  const std::string path = scratch + "/" + std::to_string(std::hash<std::string>{}(target));
  FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fputs(text.c_str(), f);
  std::fclose(f);
  return ::mount(path.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) == 0;
}

bool LoopbackUp() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = ::ioctl(s, SIOCGIFFLAGS, &request) == 0 && ((request.ifr_flags |= IFF_UP), true) &&
                  ::ioctl(s, SIOCSIFFLAGS, &request) == 0;
  ::close(s);
  return up;
}

// The name server that never answers: bound on 127.0.0.1:53, UDP and TCP.
int SilentNameServer(int type) {
  const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(53);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  if (type == SOCK_STREAM && ::listen(s, 8) != 0) return -1;
  return s;
}

// A network and mount namespace for this process in which every name goes
// to a name server on 127.0.0.1 that never answers; its UDP socket in
// *udp. kCannotIsolate where none can be had.
int IsolateWithASilentNameServer(const std::string& scratch, int* udp) {
  if (::unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) return kCannotIsolate;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 || !LoopbackUp()) return kCannotIsolate;
  // The resolver's own limits go as high as they can: 30 s a try, 5 tries.
  if (!Cover("/etc/resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n", scratch) ||
      !Cover("/etc/hosts", "# no names here: every one goes to the name server\n", scratch) ||
      !Cover("/etc/nsswitch.conf", "hosts: dns\n", scratch))
    return kCannotIsolate;
  *udp = SilentNameServer(SOCK_DGRAM);
  const int tcp = SilentNameServer(SOCK_STREAM);
  if (*udp < 0 || tcp < 0) return kCannotIsolate;
  return 0;
}

// args: a scratch directory. Exit code 0 when MAIL_Done kept its bound;
// kCannotIsolate where no namespace could be had.
ZEL_CHILD_ROLE(stop_during_silent_lookup) {
  int udp = -1;
  if (const int code = IsolateWithASilentNameServer(args.at(0), &udp); code != 0) return code;
  std::chrono::milliseconds took{0};
  const int code = StopDuringLookup(
      [&] {
        pollfd query{udp, POLLIN, 0};
        return ::poll(&query, 1, 10000) == 1;
      },
      &took);
  test::TellParent(std::to_string(took.count()));
  return code;
}

// args: a scratch directory. The token endpoint's name is looked up by
// libcurl's own resolver: its request ends at the cut-off all the same.
// libcurl answers "localhost" itself; written with its final dot, the
// same name goes to the resolver.
// Exit code 0 when it did, 4 when no query came, 5 when it went on.
ZEL_CHILD_ROLE(token_request_during_silent_lookup) {
  int udp = -1;
  if (const int code = IsolateWithASilentNameServer(args.at(0), &udp); code != 0) return code;
  platform::CutOff cutOff;
  platform::HttpsRequest request;
  request.url = "https://localhost.:1/token";
  request.cutOff = &cutOff;
  const auto start = Clock::now();
  cutOff.Set(start + kBound);
  const platform::HttpsResponse response = platform::HttpsPost(request);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  test::TellParent(std::to_string(took.count()));
  pollfd query{udp, POLLIN, 0};
  if (::poll(&query, 1, 0) != 1) return 4;
  return !response.answered && took <= kBound + kGrace ? 0 : 5;
}

TEST(LookupBound, DoneReturnsWithinTheBoundWhileTheNameServerNeverAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a namespace of its own needs root";
  const test::ScratchFolder scratch("lookup-bound");
  test::ChildProcess child("stop_during_silent_lookup", {scratch.Path().string()});
  const std::string took = child.ReadLine(20000);
  const int code = child.Wait(20000);
  if (code == kCannotIsolate) GTEST_SKIP() << "no network and mount namespace to be had here";
  EXPECT_EQ(code, 0) << "MAIL_Done took " << took << " ms; the bound is " << kBound.count() << " ms";
}
constexpr int kNoSmtpSink = 79;

// args: a scratch directory. A host whose MAIL_Done cut a lookup off
// unloads the library and loads it again: the lookup keeps the module
// loaded, so it gets the same instance back, and that one delivers. Exit
// code 0 when the mail of the second load was stored.
ZEL_CHILD_ROLE(reload_after_silent_lookup) {
  const std::string scratch = args.at(0);
  int udp = -1;
  if (const int code = IsolateWithASilentNameServer(scratch, &udp); code != 0) return code;
  if (!test::LocalSmtpServer::SkipReason(test::LocalSmtpServer::kSmtpSink).empty()) return kNoSmtpSink;
  const std::string config = scratch + "/zelmail.conf";
  FILE* f = std::fopen(config.c_str(), "w");
  if (f == nullptr || std::fputs("shutdown_seconds = 1\n", f) < 0 || std::fclose(f) != 0) return 3;
  const test::ScopedEnvironment settings("ZELMAIL_CONFIG", config);
  {
    test::LibraryExports first;
    if (first.Init(0) != 1 || first.InitSMTP("localhost", 25) != 1) return 3;
    first.SendPlainMailQueued("ann@example.org", "host@example.org", "first load", "body\n");
    pollfd query{udp, POLLIN, 0};
    if (::poll(&query, 1, 10000) != 1) return 4;
    first.Done();
  }
  test::LocalSmtpServer sink(test::LocalSmtpServer::kSmtpSink);
  {
    test::LibraryExports second;
    if (second.Init(0) != 1 || second.InitSMTP("127.0.0.1", sink.Port()) != 1) return 5;
    second.SendPlainMailQueued("ann@example.org", "host@example.org", "second load", "body\n");
    second.Done();
  }
  return sink.WaitForMails(1, std::chrono::seconds(10)) ? 0 : 6;
}

TEST(LookupBound, ALoadAfterACutOffLookupDelivers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a namespace of its own needs root";
  const test::ScratchFolder scratch("lookup-bound-reload");
  test::ChildProcess child("reload_after_silent_lookup", {scratch.Path().string()});
  const int code = child.Wait(30000);
  if (code == kCannotIsolate) GTEST_SKIP() << "no network and mount namespace to be had here";
  if (code == kNoSmtpSink) GTEST_SKIP() << "no smtp-sink here";
  EXPECT_EQ(code, 0) << "(6: the mail of the second load was not stored)";
}

TEST(LookupBound, ATokenRequestEndsAtTheCutOffWhileTheNameServerNeverAnswers) {
  if (::geteuid() != 0) GTEST_SKIP() << "a namespace of its own needs root";
  const test::ScratchFolder scratch("lookup-bound-https");
  test::ChildProcess child("token_request_during_silent_lookup", {scratch.Path().string()});
  const std::string took = child.ReadLine(20000);
  const int code = child.Wait(20000);
  if (code == kCannotIsolate) GTEST_SKIP() << "no network and mount namespace to be had here";
  EXPECT_EQ(code, 0) << "the request took " << took << " ms; the cut-off came after " << kBound.count() << " ms";
}
#else
// Run by silent_resolver.sh, which names the file its name server makes
// once a query has come in.
TEST(LookupBound, DoneReturnsWithinTheBoundWhileTheNameServerNeverAnswers) {
  const auto seen = test::GetEnvironment("ZELMAIL_TEST_QUERY_SEEN");
  if (!seen) GTEST_SKIP() << "run inside silent_resolver.sh";
  std::chrono::milliseconds took{0};
  const int code = StopDuringLookup(
      [&] { return test::WaitUntil([&] { return std::filesystem::exists(*seen); }, std::chrono::seconds(10)); },
      &took);
  EXPECT_EQ(code, 0) << "MAIL_Done took " << took.count() << " ms; the bound is " << kBound.count() << " ms";
}
#endif

}  // namespace
}  // namespace zel
