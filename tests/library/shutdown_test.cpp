// SPDX-License-Identifier: MIT
// MAIL_Done's bound against servers that do not let a mail finish: the
// library object with the real SMTP transport and a short bound, talking to
// the scripted server on loopback. Whatever the server does, the stop
// returns within the bound and about a second, the worker has ended, and
// the connection and every descriptor are given back.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "platform/process_environment.h"
#include "support/child_process.h"
#include "support/files_and_waiting.h"
#include "support/recording_transport.h"
#include "support/scripted_smtp_server.h"
#if !defined(_WIN32)
#include "reliability/process_usage.h"
#endif

namespace zel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace test;

constexpr std::chrono::milliseconds kBound{1500};
constexpr std::chrono::milliseconds kGrace{1000};

struct StuckServer {
  const char* name;
  ServerScript script;
  std::size_t bodyBytes;
};

void PrintTo(const StuckServer& server, std::ostream* os) { *os << server.name; }

std::size_t Descriptors() {
#if defined(_WIN32)
  return 0;  // Windows handles are not counted here
#else
  return OpenDescriptors();
#endif
}

class ShutdownBound : public ::testing::TestWithParam<StuckServer> {};

TEST_P(ShutdownBound, DoneReturnsWithinTheBoundAndLeavesNothingBehind) {
  const std::size_t before = Descriptors();
  {
    ScriptedSmtpServer server(GetParam().script);
    const std::size_t withServer = Descriptors();
    {
      MailerTimings timings;
      timings.shutdownBound = kBound;
      TestLibrary library(SystemTransport(), timings);
      ASSERT_EQ(library.StartMailer(0), 1);
      ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", server.Port()), 1);
      const std::string body(GetParam().bodyBytes, 'x');
      // The first is in hand with the server; the others wait behind it and
      // are dropped once the bound has run out.
      for (int i = 0; i < 3; ++i) library.QueueMail("ann@example.org", "host@example.org", "stuck", body.c_str());
      // The scripted server tells of its connection only when asked.
      ASSERT_TRUE(WaitUntil([&] { return server.Connected(); }, std::chrono::seconds(10)));

      const auto start = Clock::now();
      library.StopMailer(true);
      const auto took = Clock::now() - start;
      EXPECT_LE(took, kBound + kGrace)
          << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
      EXPECT_FALSE(library.Mailer()->ThreadRunning());
      EXPECT_EQ(library.Mailer()->Queue().Count(), 0u);
      // The server sees the connection closed (Finish waits for that).
      server.Finish();
    }
    EXPECT_EQ(Descriptors(), withServer) << "the library kept descriptors";
  }
  EXPECT_EQ(Descriptors(), before);
}

ServerScript NotReadingTheBody() {
  return AnswerAt(AcceptingScript(1), 4, {Say("354 go ahead"), Stall()}, true);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ShutdownBound,
    ::testing::Values(StuckServer{"Silent", {Silence()}, 10},
                      StuckServer{"DripsAByteASecond", {Trickle("220 " + std::string(200, 'a') + "\r\n")}, 10},
                      StuckServer{"StopsReadingTheBody", NotReadingTheBody(), 16u << 20}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ShutdownBound, HoldsWhileAnotherProcessKeepsTheMutexesForEver) {
  ScriptedSmtpServer server({Silence()});
  MailerTimings timings;
  timings.shutdownBound = kBound;
  TestLibrary library(SystemTransport(), timings);
  ASSERT_EQ(library.StartMailer(0), 1);
  ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", server.Port()), 1);
  for (int i = 0; i < 2; ++i) library.QueueMail("ann@example.org", "host@example.org", "stuck", "body\r\n");
  ASSERT_TRUE(WaitUntil([&] { return server.Connected(); }, std::chrono::seconds(10)));

  // Another process of the user holds both of the mailer's mutexes (the
  // names TestLibrary gives them) and never lets go: it is stopped (on
  // Windows, where nothing stops a process so, it just waits).
  const std::string tag = std::to_string(platform::ProcessId());
  ChildProcess queueHolder("hold_mutex", {"ZEL_TEST_MQUEUE_" + tag});
  ChildProcess settingsHolder("hold_mutex", {"ZEL_TEST_SETTINGS_" + tag});
  ASSERT_EQ(queueHolder.ReadLine(), "locked");
  ASSERT_EQ(settingsHolder.ReadLine(), "locked");
#if !defined(_WIN32)
  queueHolder.Kill(SIGSTOP);
  settingsHolder.Kill(SIGSTOP);
#endif
  // A host thread queuing now waits for the other process; the stop
  // releases it, its mail refused.
  std::thread late([&] { library.QueueMail("ann@example.org", "host@example.org", "late", "body\r\n"); });

  const auto start = Clock::now();
  library.StopMailer(true);
  const auto took = Clock::now() - start;
  EXPECT_LE(took, kBound + kGrace) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_FALSE(library.Mailer()->ThreadRunning());
  EXPECT_EQ(library.Mailer()->Queue().Count(), 0u);
  late.join();
  queueHolder.Kill();
  settingsHolder.Kill();
  queueHolder.Wait();
  settingsHolder.Wait();
}

}  // namespace
}  // namespace zel
