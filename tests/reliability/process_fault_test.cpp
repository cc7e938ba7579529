// SPDX-License-Identifier: MIT
// Whole processes failing around what every process of the user shares:
// the queue's named mutex, and the SMTP server a killed host was talking
// to. The hosts are this process and helper processes, each loading the
// real shared library by path.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "mailer/job_queue.h"
#include "platform/named_mutex.h"
#include "support/child_process.h"
#include "support/library_exports.h"
#include "support/scripted_smtp_server.h"
#include "support/smtp_servers.h"

namespace zel {
namespace {

// True while a thread of this process is blocked on a file lock that
// another process holds: /proc/locks lists such waiters after "->".
bool ThisProcessWaitsForAFileLock() {
  std::ifstream locks("/proc/locks");
  const std::string self = std::to_string(::getpid());
  for (std::string line; std::getline(locks, line);) {
    const size_t arrow = line.find("->");
    if (arrow == std::string::npos) continue;
    std::istringstream fields(line.substr(arrow + 2));
    std::string type, advisory, access, pid;
    fields >> type >> advisory >> access >> pid;
    if (type == "FLOCK" && pid == self) return true;
  }
  return false;
}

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
  EXPECT_TRUE(test::WaitUntil(ThisProcessWaitsForAFileLock, std::chrono::seconds(10)))
      << "nothing here waits for the other process's lock";
  EXPECT_FALSE(queued) << "queued while another process held the queue";

  holder.Kill(SIGKILL);
  EXPECT_EQ(holder.Wait(), 128 + SIGKILL);
  host.join();
  EXPECT_TRUE(queued);
  library.Done();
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
