// SPDX-License-Identifier: MIT
// Eight host threads queue 500 mails each through the exports to smtp-sink
// on loopback, so the queue runs full and the callers are held back. Every
// mail must arrive exactly once with its body intact, and the process must
// hold no more descriptors, and not much more memory, than before.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "process_usage.h"
#include "support/library_exports.h"
#include "support/smtp_servers.h"

namespace zel {
namespace {

using test::LocalSmtpServer;

// TSan's shadow memory and its records of every lock grow with the memory
// and objects the run has touched, so there resident memory measures the
// tool rather than the library; the descriptors still count.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentMemoryCounts = false;
#else
constexpr bool kResidentMemoryCounts = true;
#endif

constexpr int kHosts = 8;
constexpr int kMailsPerHost = 500;

std::string Subject(const std::string& round, int host, int mail) {
  return round + "-" + std::to_string(host) + "-" + std::to_string(mail);
}

// About 8 KiB, different for every mail, with a line that needs stuffing
// and 8-bit text: a mail that lost or kept anything it should not shows.
std::string Body(const std::string& subject, const char* lineEnd) {
  std::string body = "mail " + subject + lineEnd + "." + subject + " starts with a period" + lineEnd;
  for (int i = 0; i < 100; ++i)
    body += "line " + std::to_string(i) + " of " + subject + " \xe4\xf6\xfc " + std::string(50, 'x') + lineEnd;
  return body;
}

void QueueFromHosts(test::LibraryExports& library, const std::string& round, int perHost) {
  std::vector<std::thread> hosts;
  for (int h = 0; h < kHosts; ++h)
    hosts.emplace_back([&, h] {
      for (int m = 0; m < perHost; ++m) {
        const std::string subject = Subject(round, h, m);
        library.SendPlainMailQueued("soak@example.org", "host@example.org", subject.c_str(),
                                    Body(subject, "\r\n").c_str());
      }
    });
  for (auto& t : hosts) t.join();
}

// The worker closes its connection just after the server has stored the
// mail; waits for the descriptor count to come back, bounded.
bool DescriptorsBackTo(std::size_t count) {
  return test::WaitUntil([&] { return test::OpenDescriptors() == count; }, std::chrono::seconds(10));
}

TEST(Soak, EveryMailOfEightBusyHostsArrivesOnceIntactAndNothingIsKept) {
  if (const std::string why = LocalSmtpServer::SkipReason(LocalSmtpServer::kSmtpSink); !why.empty())
    GTEST_SKIP() << why;
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink);
  ASSERT_TRUE(sink.Running());
  test::LibraryExports library;
  ASSERT_EQ(library.Init(0), 1);
  ASSERT_EQ(library.InitSMTP("127.0.0.1", sink.Port()), 1);
  const std::size_t descriptors = test::OpenDescriptors();

  // A first round lets the allocator set up what it keeps for each thread
  // and the queue grow to what racing callers take it to.
  QueueFromHosts(library, "warm", 10);
  ASSERT_TRUE(sink.WaitForMails(kHosts * 10, std::chrono::seconds(60)));
  ASSERT_TRUE(DescriptorsBackTo(descriptors)) << "descriptors kept after the first round";
  const std::size_t resident = test::ResidentBytes();

  QueueFromHosts(library, "soak", kMailsPerHost);
  // MAIL_Done gives the queue 30 s at most: wait for all of them first.
  const std::size_t total = kHosts * (10 + kMailsPerHost);
  EXPECT_TRUE(sink.WaitForMails(total, std::chrono::seconds(240)))
      << sink.Count() << " of " << total << " arrived";
  EXPECT_TRUE(DescriptorsBackTo(descriptors))
      << test::OpenDescriptors() << " descriptors open, " << descriptors << " before";
  // The mailer keeps nothing of a delivered mail; what the allocator holds
  // on to for nine threads stays well below the 32 MiB that keeping every
  // mail's body would cost.
  const std::size_t tolerance = 4u << 20;
  if (kResidentMemoryCounts) {
    EXPECT_LE(test::ResidentBytes(), resident + tolerance)
        << "resident memory grew from " << resident << " to " << test::ResidentBytes();
  }
  library.Done();

  std::map<std::string, int> seen;
  const std::string end = sink.LineEnd();
  for (const test::StoredMail& mail : sink.Mails()) {
    const std::size_t at = mail.content.find(end + "Subject: ");
    ASSERT_NE(at, std::string::npos) << mail.content;
    const std::size_t from = at + end.size() + 9;
    const std::string subject = mail.content.substr(from, mail.content.find(end, from) - from);
    ++seen[subject];
    const std::size_t body = mail.content.find(end + end);
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(mail.content.substr(body + 2 * end.size()), Body(subject, end.c_str())) << subject;
  }
  for (int h = 0; h < kHosts; ++h)
    for (int m = 0; m < kMailsPerHost; ++m)
      EXPECT_EQ(seen[Subject("soak", h, m)], 1) << Subject("soak", h, m);
  EXPECT_EQ(seen.size(), total) << "mails arrived that were never sent";
}

}  // namespace
}  // namespace zel
