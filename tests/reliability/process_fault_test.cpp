// SPDX-License-Identifier: MIT
// Whole processes failing around what every process of the user shares:
// the queue's named mutex, and the SMTP server a killed host was talking
// to. The hosts are this process and helper processes, each loading the
// real shared library by path.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "mailer/job_queue.h"
#include "platform/named_mutex.h"
#include "support/child_process.h"
#include "support/library_exports.h"
#include "support/scripted_smtp_server.h"
#include "support/smtp_servers.h"

namespace zel {
namespace {

TEST(ProcessFaults, HostWaitingForTheQueueGoesOnWhenTheProcessHoldingItIsKilled) {
  // Another process's hold of the same named mutex the library's queue takes.
  test::ChildProcess holder("hold_mutex", {CJobQueue::kMutexName});
  ASSERT_EQ(holder.ReadLine(), "locked");

  test::LibraryExports library;
  ASSERT_EQ(library.Init(0), 1);
  ASSERT_EQ(library.InitSMTP("127.0.0.1", 1), 1);
  std::atomic<bool> queued{false};
  std::thread host([&] {
    library.SendPlainMailQueued("ann@example.org", "host@example.org", "held", "body\r\n");
    queued = true;
  });
  // The library asks for the other process's lock again and again; what
  // shows that it waits is that the mail stays unqueued.
  EXPECT_FALSE(test::WaitUntil([&] { return queued.load(); }, std::chrono::milliseconds(500)))
      << "queued while another process held the queue";

  holder.Kill(SIGKILL);
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  host.join();
  EXPECT_TRUE(queued);
  library.Done();
}

// A process that holds a named mutex and has forked a child, without exec,
// that lives on after it: the child's pid goes to the parent first.
ZEL_CHILD_ROLE(hold_mutex_with_a_child) {
  platform::NamedMutex mutex(args.at(0));
  mutex.Lock();
  const pid_t child = ::fork();
  if (child == 0) {
    test::HearFromParent();  // until the test's end closes the input both share
    ::_exit(0);
  }
  test::TellParent(mutex.IsSystemWide() ? std::to_string(child) : "private");
  test::HearFromParent();
  mutex.Unlock();
  return 0;
}

TEST(ProcessFaults, AChildOfAKilledHolderDoesNotKeepItsLock) {
  const std::string name = "ZEL_TEST_FORKED_HOLDER_" + std::to_string(::getpid());
  test::ChildProcess holder("hold_mutex_with_a_child", {name});
  const std::string said = holder.ReadLine();
  ASSERT_NE(said, "private");
  const pid_t child = static_cast<pid_t>(std::stol(said));
  holder.Kill(SIGKILL);
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  EXPECT_EQ(::kill(child, 0), 0) << "the holder's child did not outlive it";

  test::ChildProcess next("hold_mutex", {name});
  EXPECT_EQ(next.ReadLine(10000), "locked") << "the killed holder's child still holds its lock";
  ::kill(child, SIGKILL);
}

// A host process: loads the library, queues `count` mails with subject
// `subject` for 127.0.0.1:`port`, says "queued", and waits for a line (or
// its death) before MAIL_Done.
ZEL_CHILD_ROLE(host) {
  test::LibraryExports library;
  if (library.Init(0) != 1 || library.InitSMTP("127.0.0.1", std::stoul(args.at(0))) != 1) return 3;
  for (int i = 0; i < std::stoi(args.at(2)); ++i)
    library.SendPlainMailQueued("ann@example.org", "host@example.org", args.at(1).c_str(), "body\r\n");
  test::TellParent("queued");
  test::HearFromParent();
  library.Done();
  return 0;
}

TEST(ProcessFaults, HostKilledInTheMiddleOfADeliveryLeavesTheNextHostWorking) {
  if (const std::string why = test::LocalSmtpServer::SkipReason(test::LocalSmtpServer::kSmtpSink); !why.empty())
    GTEST_SKIP() << why;
  {
    // The server takes the whole mail and then keeps the host waiting for
    // its verdict, with more mails queued behind it.
    test::ScriptedSmtpServer stalling(
        test::AnswerAt(test::AcceptingScript(1), 5, {test::Silence()}, true));
    test::ChildProcess first("host", {std::to_string(stalling.Port()), "killed", "3"});
    ASSERT_EQ(first.ReadLine(), "queued");
    test::WaitUntil([&] { return stalling.Transcript().find("\r\n.\r\n") != std::string::npos; },
                    std::chrono::seconds(10));
    ASSERT_NE(stalling.Transcript().find("Subject: killed"), std::string::npos);
    first.Kill(SIGKILL);
    EXPECT_EQ(first.Wait(), 128 + SIGKILL);
  }
  test::LocalSmtpServer sink(test::LocalSmtpServer::kSmtpSink);
  test::ChildProcess next("host", {std::to_string(sink.Port()), "next", "1"});
  ASSERT_EQ(next.ReadLine(), "queued");
  ASSERT_TRUE(sink.WaitForMails(1));
  EXPECT_NE(sink.Mails().at(0).content.find("\nSubject: next\n"), std::string::npos);
  next.WriteLine("done");
  EXPECT_EQ(next.Wait(), 0);
}

}  // namespace
}  // namespace zel
