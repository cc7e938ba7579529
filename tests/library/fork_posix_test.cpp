// SPDX-License-Identifier: MIT
// A host that forks after MAIL_Init, and a worker that cannot be started:
// in neither case may a call of the library wait for a worker that is not
// there. Each case runs in a child process of the test, bounded.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/private_files.h"
#include "platform/tls_connection.h"
#include "support/files_and_waiting.h"
#include "support/library_exports.h"
#include "support/recording_transport.h"
#include "support/smtp_servers.h"
#include "support/test_locks.h"

namespace {
// Set in a child forked during a TLS step: what the parent's thread held
// there is a copy that no thread of the child's refers to, which the leak
// checker would take for a leak of the child's.
bool forkedDuringTlsSteps = false;
}  // namespace

// Asked by the leak checker (where one runs) before its check at exit.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() { return forkedDuringTlsSteps ? 1 : 0; }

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

// A parent thread is inside OpenSSL all along (a client's first flight,
// and the kept context it comes from); children forked meanwhile have
// copies of the steps' count and of OpenSSL's locks as that thread held
// them. Each child's exit(), which runs the library's exit-time
// destructors, ends: a child lets go of its copies and frees nothing of
// the parent's.
TEST(Fork, AChildForkedDuringATlsStepEndsItsExit) {
  std::atomic<bool> stop{false};
  std::atomic<int> steps{0};
  std::thread tls([&] {
    platform::TlsPolicy policy;
    policy.serverName = "localhost";
    while (!stop) {
      const std::unique_ptr<platform::TlsEngine> engine = platform::MakeTlsEngine(policy);
      std::string hello;
      if (engine) engine->Handshake({}, &hello);
      steps.fetch_add(1);
    }
  });
  ASSERT_TRUE(test::WaitUntil([&] { return steps.load() > 0; }, std::chrono::seconds(20)));
  // Ten at a time: a sanitizer's runtime makes each exit slow.
  for (int batch = 0; batch < 10 && !HasFailure(); ++batch) {
    pid_t children[10];
    int forked = 0;
    for (; forked < 10; ++forked) {
      children[forked] = ::fork();
      if (children[forked] == -1) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        break;
      }
      if (children[forked] == 0) {
        forkedDuringTlsSteps = true;
        std::exit(0);
      }
    }
    for (int i = 0; i < forked; ++i)
      EXPECT_EQ(WaitForChild(children[i], std::chrono::seconds(30)), 0)
          << "child " << batch * 10 + i << " (-1: it hung in exit())";
  }
  stop = true;
  tls.join();
}

// Takes every free descriptor number below `lowest` (with /dev/null), so
// that the next file opened gets `lowest` or more. False when the process
// may not have that many.
bool TakeNumbersBelow(int lowest) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  const rlim_t wanted = static_cast<rlim_t>(lowest) + 256;
  if (files.rlim_cur < wanted) {
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) return false;
    files.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) return false;
  }
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return false;
  for (int fd = 0; fd < lowest; ++fd)
    if (::fcntl(fd, F_GETFD) == -1 && ::dup2(null, fd) != fd) return false;
  return true;
}

// Exit code of the claimant below when it may not have the descriptors.
constexpr int kNoHighDescriptors = 77;

// A process claims a spool entry and forks a child without exec, which
// lives on; the process is killed. The entry is free for the next process
// at once: the child let go of its copy of the claim, whatever the number
// of the claim's descriptor (past the first 4096, and past the next 4096
// too).
TEST(Fork, AClaimIsFreeOnceItsProcessIsKilledThoughItsForkedChildLives) {
  for (const int lowest : {0, 4096, 9000}) {
    SCOPED_TRACE("claim on descriptor " + std::to_string(lowest) + " or above");
    const test::ScratchFolder scratch("fork-claims");
    const std::string spool = (scratch.Path() / "spool").string();
    std::string why;
    ASSERT_TRUE(platform::PreparePrivateDirectory(spool, why)) << why;
    int ready[2], hold[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t claimant = ::fork();
    ASSERT_NE(claimant, -1);
    if (claimant == 0) {
      ::close(hold[1]);
      if (!TakeNumbersBelow(lowest)) {
        (void)!::write(ready[1], "n", 1);
        ::_exit(kNoHighDescriptors);
      }
      platform::ClaimedFile claim;
      std::string failure;
      if (!claim.Create(spool, "entry.mail", "kept\n", failure)) ::_exit(3);
      const pid_t child = ::fork();
      if (child == 0) {
        // Ready once fork has returned here: the child's fork handlers,
        // which let go of the claim, have run by then.
        if (::write(ready[1], "r", 1) != 1) ::_exit(4);
        char word = 0;
        (void)!::read(hold[0], &word, 1);  // until the test lets go (its end goes with the test)
        ::_exit(0);
      }
      if (child < 0) {
        (void)!::write(ready[1], "f", 1);
        ::_exit(4);
      }
      for (;;) ::pause();  // until killed
    }
    ::close(hold[0]);
    char word = 0;
    ASSERT_EQ(::read(ready[0], &word, 1), 1);
    ASSERT_NE(word, 'f') << "the claimant could not fork";
    if (word == 'n') {
      EXPECT_EQ(WaitForChild(claimant, std::chrono::seconds(20)), kNoHighDescriptors);
      ::close(hold[1]);
      ::close(ready[0]);
      ::close(ready[1]);
      GTEST_SKIP() << "no " << lowest << " descriptors to be had here";
    }
    ::kill(claimant, SIGKILL);
    EXPECT_EQ(WaitForChild(claimant, std::chrono::seconds(20)), 128 + SIGKILL);
    platform::ClaimedFile claim;
    bool busy = false;
    EXPECT_TRUE(claim.Claim(spool, "entry.mail", busy, why)) << why;
    ::close(hold[1]);  // the forked child ends
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

// Exit codes of the namespace below where the case cannot be set up.
constexpr int kNoPidNamespace = 77;
constexpr int kPidNotGivenAgain = 78;

// In a pid namespace of its own (pid 1 there): a host that loaded the
// library and started its worker forks a child and ends; once it is
// reaped, the child has the namespace give the host's pid to a grandchild
// of its own. That grandchild has the worker's process id, but it is a
// forked child: more than a full queue of mails and MAIL_Done return at
// once.
int PidReuseInNamespace() {
  int reaped[2];
  if (::pipe(reaped) != 0) return kNoPidNamespace;
  const pid_t host = ::fork();
  if (host < 0) return kNoPidNamespace;
  if (host == 0) {
    test::LibraryExports lib;  // loaded here: the worker is this process's
    if (lib.Init(0) != 1 || lib.InitSMTP("127.0.0.1", 25) != 1) ::_exit(10);
    const pid_t hostPid = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
      char word = 0;
      if (::read(reaped[0], &word, 1) != 1) ::_exit(11);
      FILE* last = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
      if (last == nullptr || std::fprintf(last, "%d", static_cast<int>(hostPid) - 1) < 0 ||
          std::fclose(last) != 0)
        ::_exit(kNoPidNamespace);
      const pid_t grandchild = ::fork();
      if (grandchild == 0) {
        if (::getpid() != hostPid) ::_exit(kPidNotGivenAgain);
        for (int m = 0; m < 11; ++m)
          lib.SendPlainMailQueued("ann@example.org", "host@example.org", "reused", "body\n");
        lib.Done();
        ::_exit(0);
      }
      ::_exit(grandchild < 0 ? 12 : WaitForChild(grandchild, std::chrono::seconds(20)));
    }
    ::_exit(child < 0 ? 13 : 0);  // the worker goes with this process
  }
  int status = 0;
  if (::waitpid(host, &status, 0) != host || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 14;
  if (::write(reaped[1], "r", 1) != 1) return 15;
  // The host's child is this process's now, as every orphan of the namespace.
  pid_t ended = -1;
  const bool done = test::WaitUntil([&] { return (ended = ::waitpid(-1, &status, WNOHANG)) > 0; },
                                    std::chrono::seconds(30));
  if (!done) return 16;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Fork, ADescendantGivenTheWorkersProcessIdRefusesAndReturns) {
  if (::geteuid() != 0) GTEST_SKIP() << "a pid namespace of its own needs root";
  const pid_t outer = ::fork();
  ASSERT_NE(outer, -1);
  if (outer == 0) {
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(kNoPidNamespace);
    const pid_t init = ::fork();  // pid 1 of the namespace
    if (init == 0) ::_exit(PidReuseInNamespace());
    ::_exit(init < 0 ? kNoPidNamespace : WaitForChild(init, std::chrono::seconds(40)));
  }
  const int code = WaitForChild(outer, std::chrono::seconds(50));
  if (code == kNoPidNamespace) GTEST_SKIP() << "no pid namespace to be had here";
  if (code == kPidNotGivenAgain) GTEST_SKIP() << "the namespace did not give the pid out again";
  EXPECT_EQ(code, 0) << "(-1: it hung)";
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
