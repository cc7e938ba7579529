// SPDX-License-Identifier: MIT
// A host that forks after MAIL_Init, and a worker that cannot be started:
// in neither case may a call of the library wait for a worker that is not
// there. Each case runs in a child process of the test, bounded.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/library_exports.h"
#include "support/recording_transport.h"
#include "support/smtp_servers.h"
#include "support/test_locks.h"

namespace zel {
namespace {

using test::LocalSmtpServer;

// The forked child's exit code, or -1 (and the child killed) when it did
// not end within `limit`.
int WaitForChild(pid_t child, std::chrono::seconds limit) {
  int status = 0;
  const bool ended = test::WaitUntil([&] { return ::waitpid(child, &status, WNOHANG) == child; }, limit);
  if (!ended) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Fork, AChildNeverWaitsForTheParentsWorkerAndTheParentGoesOn) {
  if (const std::string why = LocalSmtpServer::SkipReason(LocalSmtpServer::kSmtpSink); !why.empty())
    GTEST_SKIP() << why;
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink);
  test::LibraryExports lib;
  ASSERT_EQ(lib.Init(0), 1);
  ASSERT_EQ(lib.InitSMTP("127.0.0.1", sink.Port()), 1);
  lib.SendPlainMailQueued("ann@example.org", "host@example.org", "parent 0", "body\n");

  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // More than a full queue, then MAIL_Done: every call returns at once.
    for (int i = 0; i < 12; ++i) lib.SendPlainMailQueued("ann@example.org", "host@example.org", "child", "body\n");
    lib.Done();
    ::_exit(0);
  }
  EXPECT_EQ(WaitForChild(child, std::chrono::seconds(20)), 0);

  for (int i = 1; i < 3; ++i)
    lib.SendPlainMailQueued("ann@example.org", "host@example.org", ("parent " + std::to_string(i)).c_str(), "body\n");
  lib.Done();
  ASSERT_TRUE(sink.WaitForMails(3));
  const auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    int found = 0;
    for (const auto& mail : mails)
      found += mail.content.find("\nSubject: parent " + std::to_string(i) + "\n") != std::string::npos;
    EXPECT_EQ(found, 1) << "parent " << i;
  }
}

// A parent thread re-configuring holds the settings lock now and then; a
// child forked meanwhile inherits that lock held by a thread it does not
// have. Every call of the child still returns at once: the configure calls
// and MAIL_Init refuse without looking at a lock.
TEST(Fork, EveryCallOfAChildReturnsAtOnceWhateverTheParentsThreadsHeld) {
  test::LibraryExports lib;
  ASSERT_EQ(lib.Init(0), 1);
  std::atomic<bool> stop{false};
  std::thread configuring([&] {
    while (!stop) lib.InitSMTP("127.0.0.1", 25);
  });
  for (int i = 0; i < 20 && !HasFailure(); ++i) {
    const pid_t child = ::fork();
    if (child == -1) {
      ADD_FAILURE() << "fork: " << std::strerror(errno);
      break;
    }
    if (child == 0) {
      int code = 0;
      if (lib.InitSMTP("127.0.0.1", 25) != 0) code |= 1;
      if (lib.InitMAPI("/nonexistent/mapi.so", "profile", "password") != 0) code |= 2;
      if (lib.Init(0) != 1) code |= 4;  // the parent's mailer was started: 1, as ever after
      for (int m = 0; m < 12; ++m) lib.SendPlainMailQueued("ann@example.org", "host@example.org", "child", "body\n");
      lib.Done();
      ::_exit(code);
    }
    EXPECT_EQ(WaitForChild(child, std::chrono::seconds(20)), 0) << "child " << i << " (-1: it hung)";
  }
  stop = true;
  configuring.join();
  lib.Done();
}

// Exit codes of the child below.
constexpr int kThreadStartedAnyway = 4;

TEST(Fork, QueuingRefusesAtOnceWhenTheWorkerCannotStart) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The kernel does not hold root to RLIMIT_NPROC: become nobody first.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(3);
    int code = 0;
    {
      test::RecordingTransport transport;
      test::TestLibrary library(transport);
      if (library.StartMailer(0) != 1) code = 5;
      if (library.Mailer()->ThreadRunning()) code = kThreadStartedAnyway;
      for (int i = 0; i < 12; ++i) library.QueueMail("ann@example.org", "", "", "");
      if (library.Mailer()->Queue().Count() != 0) code = 6;
      library.StopMailer(true);
    }
    test::RemoveOwnTestLocks();
    ::_exit(code);
  }
  const int code = WaitForChild(child, std::chrono::seconds(20));
  if (code == kThreadStartedAnyway) GTEST_SKIP() << "the process limit did not stop the thread here";
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace zel
