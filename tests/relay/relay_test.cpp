// Mails through a strict private Postfix relay to an smtp-sink upstream,
// all on 127.0.0.1: what the relay takes, and that it keeps mails through
// an upstream outage. Until the library speaks SMTP, Postfix's own
// smtp-source is the client.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>

#include "relay/relay_harness.h"

namespace zel::test {
namespace {

using std::chrono::seconds;

constexpr const char* kSender = "sender@zelmail.test";
constexpr const char* kRecipient = "ann@zelmail.test";

struct MailCase {
  const char* name;
  std::string body;  // lines ending in "\n"
};

const MailCase kStrictCases[] = {
    {"plain", "one line\n"},
    {"leading dots", ".hidden\n..two dots\nend\n"},
    {"lone dot", ".\n"},
    {"lone dot between lines", "before\n.\nafter\n"},
    {"8-bit", "Gr\xfc\xdf" "e \xe4\xf6\xfc \xa9 \x80\xff\n"},
};

std::string Message(const std::string& subject, const std::string& body) {
  return std::string("From: ") + kSender + "\nTo: <" + kRecipient + ">\nSubject: " + subject +
         "\nContent-Type: text/plain; charset=windows-1252\nContent-Transfer-Encoding: 8bit\n\n" +
         body;
}

// Sends `message` with smtp-source, which ends every line in CRLF and
// dot-stuffs lines starting with ".".
void SendWithSmtpSource(unsigned port, const std::string& message) {
  char path[] = "/tmp/zelmail-message.XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::close(fd);
  std::ofstream(path, std::ios::binary) << message;
  auto client = ChildProcess::Program("/usr/sbin/smtp-source",
                                      {"-4", "-F", path, "-f", kSender, "-t", kRecipient,
                                       "-M", "client.zelmail.test", "127.0.0.1:" + std::to_string(port)});
  EXPECT_EQ(client.Wait(60000), 0) << "smtp-source failed";
  std::remove(path);
}

std::string SubjectOf(const std::string& content) {
  const auto at = content.find("\nSubject: ");
  if (at == std::string::npos) return {};
  return content.substr(at + 10, content.find('\n', at + 10) - at - 10);
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = RelaySkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  }

  // Waits until the upstream has `count` mails and the relay holds none.
  static bool AllArrived(const PostfixRelay& relay, const SmtpSinkUpstream& sink, size_t count) {
    return WaitUntil([&] { return sink.Count() >= count && relay.Queued() == 0; }, seconds(120));
  }
};

TEST_F(Relay, StrictRelayPassesEveryCaseUnchanged) {
  ReservedPort upstreamPort;
  upstreamPort.Release();
  SmtpSinkUpstream sink(upstreamPort.Port());
  ASSERT_TRUE(sink.Listening());
  PostfixRelay relay(upstreamPort.Port());
  ASSERT_TRUE(relay.Started());

  std::map<std::string, std::string> expected;
  for (const auto& c : kStrictCases) {
    expected[c.name] = Message(c.name, c.body);
    SendWithSmtpSource(relay.Port(), expected[c.name]);
  }
  ASSERT_TRUE(AllArrived(relay, sink, expected.size()))
      << sink.Count() << " of " << expected.size() << " arrived; the relay's complaints:\n"
      << relay.Complaints();

  const auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), expected.size()) << relay.Complaints();
  for (const auto& mail : mails) {
    const std::string subject = SubjectOf(mail.content);
    ASSERT_EQ(expected.count(subject), 1u) << "unexpected mail:\n" << mail.trace << mail.content;
    EXPECT_EQ(mail.content, expected[subject]) << "case \"" << subject << "\", below:\n" << mail.trace;
    EXPECT_EQ(mail.sender, kSender);
    EXPECT_EQ(mail.recipients, std::vector<std::string>{kRecipient});
    expected.erase(subject);
  }
}

TEST_F(Relay, RelayKeepsMailsThroughAnUpstreamOutage) {
  constexpr int kMails = 50;
  ReservedPort upstreamPort;  // bound but not listening: the upstream is down
  PostfixRelay relay(upstreamPort.Port());
  ASSERT_TRUE(relay.Started());

  auto body = [](int i) { return "outage mail " + std::to_string(i) + "\n.a line with a dot\n"; };
  auto subject = [](int i) { return "outage " + std::to_string(i); };
  for (int i = 0; i < kMails; ++i) SendWithSmtpSource(relay.Port(), Message(subject(i), body(i)));
  ASSERT_TRUE(WaitUntil([&] { return relay.Queued() == kMails; }, seconds(60)))
      << "the relay holds " << relay.Queued() << " of " << kMails << ":\n" << relay.Complaints();

  upstreamPort.Release();
  SmtpSinkUpstream sink(upstreamPort.Port());
  ASSERT_TRUE(sink.Listening());
  relay.Flush();
  ASSERT_TRUE(AllArrived(relay, sink, kMails))
      << sink.Count() << " of " << kMails << " arrived; the relay's complaints:\n" << relay.Complaints();

  const auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), static_cast<size_t>(kMails));
  std::set<std::string> seen;
  for (const auto& mail : mails) {
    const std::string s = SubjectOf(mail.content);
    EXPECT_TRUE(seen.insert(s).second) << s << " arrived twice";
    const int i = std::atoi(s.c_str() + 7);
    EXPECT_EQ(mail.content, Message(subject(i), body(i))) << mail.trace;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kMails));
}

}  // namespace
}  // namespace zel::test
