// SPDX-License-Identifier: MIT
// Mails from a host that loads the library by path, through a strict
// private Postfix relay, to an smtp-sink upstream, all on 127.0.0.1: what
// the relay takes and passes on, and that it keeps the mails through an
// upstream outage.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "library/system_transport.h"
#include "relay/relay_harness.h"
#include "smtp/quoted_printable.h"
#include "support/files_and_waiting.h"
#include "support/library_exports.h"
#include "support/recording_transport.h"

namespace zel::test {
namespace {

using std::chrono::seconds;

constexpr const char* kSender = "sender@zelmail.test";
constexpr const char* kRecipients = "Ann <ann@zelmail.test>;bob@zelmail.test";
const std::vector<std::string> kEnvelopeRecipients{"ann@zelmail.test", "bob@zelmail.test"};
constexpr int kOutageMails = 50;

struct MailCase {
  const char* name;  // also the subject
  std::string body;
  std::string expected;  // the body as it must arrive, decoded
  bool quotedPrintable = false;  // goes quoted-printable, in lines the relay passes on whole
};

const MailCase kStrictCases[] = {
    {"bare LF", "one\ntwo\nthree", "one\r\ntwo\r\nthree\r\n"},
    {"bare CR", "one\rtwo\r", "one\r\ntwo\r\n"},
    {"mixed line ends", "a\r\nb\nc\rd\n\re", "a\r\nb\r\nc\r\nd\r\n\r\ne\r\n"},
    {"leading dots", ".hidden\n..two\n. space\r\nend", ".hidden\r\n..two\r\n. space\r\nend\r\n"},
    {"lone dot", ".", ".\r\n"},
    {"lone dot lines", ".\nbefore\r\n.\r\nafter\n.", ".\r\nbefore\r\n.\r\nafter\r\n.\r\n"},
    {"8-bit", "Gr\xfc\xdf" "e \xe4\xf6\xfc \xa9 \x80\xff\n", "Gr\xfc\xdf" "e \xe4\xf6\xfc \xa9 \x80\xff\r\n"},
    {"empty", "", "\r\n"},
    // The relay breaks a line over 998 octets as it passes it on
    // (smtp_line_length_limit): such a body goes quoted-printable.
    {"998 octets", std::string(998, 'y') + "\n", std::string(998, 'y') + "\r\n"},
    {"100000 octets", "head\n" + std::string(100000, 'z') + "\xe4=\n", "head\r\n" + std::string(100000, 'z') + "\xe4=\r\n",
     true},
};

std::string OutageSubject(int i) { return "outage " + std::to_string(i); }
std::string OutageBody(int i) { return "outage mail " + std::to_string(i) + "\n.a line with a dot\n"; }
std::string OutageExpected(int i) { return "outage mail " + std::to_string(i) + "\r\n.a line with a dot\r\n"; }

// The mail as the library composes it, with "@DATE@" and "@ID@" for the
// Date and Message-ID values, in the upstream's form: every CRLF as "\n".
std::string Composed(const std::string& subject, const std::string& body, bool quotedPrintable) {
  std::string text = std::string("From: ") + kSender +
                     "\r\nTo: Ann <ann@zelmail.test>,<bob@zelmail.test>\r\nCc: \r\n"
                     "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
                     "Content-Transfer-Encoding: " + (quotedPrintable ? "quoted-printable" : "8bit") +
                     "\r\nDate: @DATE@\r\nMessage-ID: @ID@\r\nSubject: " +
                     subject + "\r\nX-Mailer: Brisvel\r\n\r\n" + body;
  std::string lines;
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] != '\r' || i + 1 == text.size() || text[i + 1] != '\n') lines += text[i];
  return lines;
}

std::string HeaderValue(const std::string& content, const std::string& name) {
  const std::string key = "\n" + name + ": ";
  const auto at = ("\n" + content).find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size() - 1;
  return content.substr(start, content.find('\n', start) - start);
}

// The form "%a, %d %b %Y %H:%M:%S %z" gives in the POSIX locale.
bool IsMailDate(const std::string& date) {
  const std::string form = "aaa, 00 aaa 0000 00:00:00 ";  // the names are checked below
  if (date.size() <= form.size() || date.find(' ', form.size()) != std::string::npos) return false;
  for (size_t i = 0; i < form.size(); ++i) {
    if (form[i] == '0' ? !std::isdigit(static_cast<unsigned char>(date[i]))
                       : form[i] != 'a' && date[i] != form[i])
      return false;
  }
  auto named = [&](const std::string& names, size_t at) {
    const auto hit = names.find(date.substr(at, 3));
    return hit != std::string::npos && hit % 3 == 0;
  };
  return named("MonTueWedThuFriSatSun", 0) && named("JanFebMarAprMayJunJulAugSepOctNovDec", 8);
}

// Checks `mail` against the composed text; the Date and Message-ID values
// are only checked for their form, a quoted-printable body after decoding.
void ExpectComposed(StoredMail mail, const std::string& subject, const std::string& body,
                    bool quotedPrintable = false) {
  const std::string received = mail.content.substr(0, mail.content.find("\nFrom: ") + 1);
  // The relay adds its Received: field on top and nothing else.
  EXPECT_TRUE(TakeRelayReceived(mail)) << mail.content;
  const std::string date = HeaderValue(mail.content, "Date");
  EXPECT_TRUE(IsMailDate(date)) << "Date: " << date;
  const std::string id = HeaderValue(mail.content, "Message-ID");
  EXPECT_TRUE(id.size() > 3 && id.front() == '<' && id.back() == '>' && id.find('@') != std::string::npos) << id;
  if (quotedPrintable) {
    const std::size_t start = std::min(mail.content.find("\n\n") + 2, mail.content.size());
    const std::string wire = mail.content.substr(start);
    std::size_t longest = 0;
    for (std::size_t at = 0, next; at < wire.size(); at = next + 1) {
      next = std::min(wire.find('\n', at), wire.size());
      longest = std::max(longest, next - at);
    }
    EXPECT_LE(longest, 76u) << subject;
    mail.content = mail.content.substr(0, start) + DecodeQuotedPrintable(wire);
  }
  std::string expected = Composed(subject, body, quotedPrintable);
  expected.replace(expected.find("@DATE@"), 6, date);
  expected.replace(expected.find("@ID@"), 4, id);
  EXPECT_EQ(mail.content, expected) << "mail \"" << subject << "\", which came with\n" << received;
  EXPECT_EQ(mail.sender, kSender);
  auto recipients = mail.recipients;
  std::sort(recipients.begin(), recipients.end());
  EXPECT_EQ(recipients, kEnvelopeRecipients);
}

// The host: loads the library by path, queues the mails of `args[1]`
// ("strict" or "outage") for 127.0.0.1:`args[0]` and says "queued"; calls
// MAIL_Done once the parent says so, and says "finished".
ZEL_CHILD_ROLE(relay_host) {
  try {
    LibraryExports mail;
    if (mail.Init(0) != 1 || mail.InitSMTP("127.0.0.1", static_cast<unsigned>(std::stoul(args.at(0)))) != 1)
      return 5;
    if (args.at(1) == "strict") {
      for (const auto& c : kStrictCases) mail.SendPlainMailQueued(kRecipients, kSender, c.name, c.body.c_str());
    } else {
      for (int i = 0; i < kOutageMails; ++i)
        mail.SendPlainMailQueued(kRecipients, kSender, OutageSubject(i).c_str(), OutageBody(i).c_str());
    }
    TellParent("queued");
    // MAIL_Done gives mails still queued here 30 s at most: the parent says
    // when the relay has them all.
    if (HearFromParent() != "done") return 6;
    mail.Done();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "relay_host: %s\n", e.what());
    return 3;
  }
  TellParent("finished");
  return 0;
}

class Relay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string reason = RelaySkipReason(); !reason.empty()) GTEST_SKIP() << reason;
  }

  void BurstArrivesByteForByte(bool chunking);

  static void FinishHost(ChildProcess& host) {
    host.WriteLine("done");
    EXPECT_EQ(host.ReadLine(), "finished");
    EXPECT_EQ(host.Wait(), 0);
  }

  // Waits until the relay has passed on or refused `count` mails and holds
  // none.
  static bool AllThrough(const PostfixRelay& relay, const LocalSmtpServer& sink, int count) {
    return WaitUntil(
        [&] {
          return static_cast<int>(sink.Count()) + relay.Rejections() >= count && relay.Queued() == 0;
        },
        seconds(120));
  }
};

TEST_F(Relay, StrictRelayTakesEveryMailAndPassesItOnUnchanged) {
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink);
  ASSERT_TRUE(sink.Running());
  PostfixRelay relay(sink.Port());
  ASSERT_TRUE(relay.Started());

  ChildProcess host("relay_host", {std::to_string(relay.Port()), "strict"});
  ASSERT_EQ(host.ReadLine(120000), "queued");
  const int count = static_cast<int>(std::size(kStrictCases));
  EXPECT_TRUE(AllThrough(relay, sink, count))
      << sink.Count() << " of " << count << " mails arrived upstream";
  FinishHost(host);
  EXPECT_EQ(relay.Rejections(), 0) << relay.Complaints();

  std::map<std::string, const MailCase*> pending;
  for (const auto& c : kStrictCases) pending[c.name] = &c;
  for (const auto& mail : sink.Mails()) {
    const auto it = pending.find(HeaderValue(mail.content, "Subject"));
    if (it == pending.end()) {
      ADD_FAILURE() << "a mail arrived that was not sent, or twice:\n" << mail.content;
      continue;
    }
    ExpectComposed(mail, it->first, it->second->expected, it->second->quotedPrintable);
    pending.erase(it);
  }
  for (const auto& [name, c] : pending) ADD_FAILURE() << "\"" << name << "\" did not arrive";
}

TEST_F(Relay, RelayKeepsMailsThroughAnUpstreamOutage) {
  ReservedPort upstreamPort;  // bound, not listening: the upstream is down
  PostfixRelay relay(upstreamPort.Port());
  ASSERT_TRUE(relay.Started());

  ChildProcess host("relay_host", {std::to_string(relay.Port()), "outage"});
  // The host is held back while 10 mails wait in the library: "queued"
  // comes with up to 10 still there, which the worker then hands on.
  ASSERT_EQ(host.ReadLine(120000), "queued");
  EXPECT_TRUE(WaitUntil([&] { return relay.Queued() + relay.Rejections() >= kOutageMails; }, seconds(120)))
      << "the relay holds " << relay.Queued() << " of " << kOutageMails;
  FinishHost(host);
  ASSERT_EQ(relay.Queued(), kOutageMails) << relay.Complaints();

  upstreamPort.Release();
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink, "127.0.0.1", upstreamPort.Port());
  ASSERT_TRUE(sink.Running());
  relay.Flush();
  ASSERT_TRUE(AllThrough(relay, sink, kOutageMails))
      << sink.Count() << " of " << kOutageMails << " arrived; the relay's complaints:\n"
      << relay.Complaints();

  std::set<std::string> seen;
  for (const auto& mail : sink.Mails()) {
    const std::string subject = HeaderValue(mail.content, "Subject");
    EXPECT_TRUE(seen.insert(subject).second) << "\"" << subject << "\" arrived twice";
    const int i = std::atoi(subject.c_str() + 7);
    ASSERT_EQ(subject, OutageSubject(i)) << mail.content;
    ExpectComposed(mail, subject, OutageExpected(i));
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kOutageMails));
}

// A real Postfix that greylists (check_policy_service, as with postgrey):
// the first try of each sender and recipient gets 450 4.7.1. With a spool
// the library tries again by itself, and the mail arrives once.
TEST_F(Relay, GreylistedMailArrivesOnTheRetry) {
  ScratchFolder dir("greylist");
  const std::string portFile = (dir / "policy-port").string();
  ChildProcess policy = ChildProcess::Program(ZELMAIL_GREYLIST_POLICY, {portFile});
  ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(portFile); }, seconds(30)));
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink);
  ASSERT_TRUE(sink.Running());
  PostfixRelay relay(sink.Port(), static_cast<unsigned>(std::stoul(ReadFile(portFile))));
  ASSERT_TRUE(relay.Started());
  const std::string log = (dir / "delivery.log").string();
  const ScopedSettingsFile settings(dir / "zelmail.conf", "log = " + log + "\nspool_dir = " +
                                                              (dir / "spool").string() + "\nretry_first = 1s\n");
  {
    CSystemTransport transport;
    TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", relay.Port()), 1);
    library.QueueMail("Ann <ann@example.org>;bob@example.org", "host@example.org", "greylisted", "text\n");
    EXPECT_TRUE(AllThrough(relay, sink, 1)) << ReadFile(log) << relay.Complaints();
    EXPECT_TRUE(WaitUntil([&] { return ReadFile(log).find(" spool=") != std::string::npos; }, seconds(30)));
  }
  EXPECT_EQ(ReadFile(portFile + ".deferred"), "2") << "each recipient deferred once";
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("rcpt=<ann@example.org> reply=\"450 4.7.1 <ann@example.org>: Recipient address rejected: "
                      "Greylisted, try again later\" class=transient dsn=4.7.1"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(" spooled="), std::string::npos) << text;
  EXPECT_NE(text.find(" sent mode=smtp"), std::string::npos) << text;
  ASSERT_TRUE(sink.WaitForMails(1));
  const auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, (std::vector<std::string>{"ann@example.org", "bob@example.org"}));
}

// A burst with smtp_reuse through the real Postfix, which offers
// PIPELINING: two connections carry the 200 mails (smtp_reuse_max is 100
// by default), and the non-FQDN
// recipient that its recipient restriction refuses (504) in the middle of
// a pipelined envelope is the only one the mail loses.
TEST_F(Relay, BurstOverKeptConnectionsWithARecipientRefusedInThePipeline) {
  ScratchFolder dir("burst");
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink);
  ASSERT_TRUE(sink.Running());
  PostfixRelay relay(sink.Port());
  ASSERT_TRUE(relay.Started());
  const std::string log = (dir / "delivery.log").string();
  const ScopedSettingsFile settings(dir / "zelmail.conf", "log = " + log + "\nsmtp_reuse = yes\n");
  constexpr int kMails = 200, kRefused = 50;
  {
    CSystemTransport transport;
    TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", relay.Port()), 1);
    for (int i = 1; i <= kMails; ++i)
      library.QueueMail(i == kRefused ? "ann@example.org;carol@localhost;dave@example.org" : "ann@example.org",
                        "host@example.org", ("burst " + std::to_string(i)).c_str(), "text\n");
    library.StopMailer(true);
  }
  ASSERT_TRUE(AllThrough(relay, sink, kMails + 1)) << ReadFile(log) << relay.Complaints();
  EXPECT_EQ(relay.LogLines(": connect from"), 2) << relay.Complaints();
  EXPECT_EQ(relay.Rejections(), 1) << relay.Complaints();
  std::map<std::string, std::vector<std::string>> arrived;
  for (const auto& mail : sink.Mails()) {
    const std::string subject = HeaderValue(mail.content, "Subject");
    EXPECT_TRUE(arrived.emplace(subject, mail.recipients).second) << subject << " arrived twice";
  }
  ASSERT_EQ(arrived.size(), static_cast<size_t>(kMails));
  EXPECT_EQ(arrived["burst 50"], (std::vector<std::string>{"ann@example.org", "dave@example.org"}));
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("rcpt=<carol@localhost> reply=\"504 5.5.2 <carol@localhost>"), std::string::npos) << text;
  std::size_t reused = 0;
  for (std::size_t at = text.find(" conn=reused"); at != std::string::npos; at = text.find(" conn=reused", at + 1))
    ++reused;
  EXPECT_EQ(reused, static_cast<std::size_t>(kMails - 2)) << text;
}

// 150 mails over kept connections (two: smtp_reuse_max is 100), mail 70
// with a recipient Postfix refuses, mail 90 with its only recipient
// refused: each arrives once, byte for byte, the refusals logged. By the
// DATA path with each envelope behind the dot before it, or by BDAT in
// windows of queued mails (Postfix offers CHUNKING); Postfix's count of
// each connection's commands says which went.
void Relay::BurstArrivesByteForByte(bool chunking) {
  ScratchFolder dir(chunking ? "chunking" : "behind");
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink);
  ASSERT_TRUE(sink.Running());
  PostfixRelay relay(sink.Port());
  ASSERT_TRUE(relay.Started());
  const std::string log = (dir / "delivery.log").string();
  const ScopedSettingsFile settings(dir / "zelmail.conf", "log = " + log + "\nsmtp_reuse = yes\nsmtp_ehlo = yes\n" +
                                                              (chunking ? "" : "smtp_chunking = no\n"));
  constexpr int kMails = 150, kRefused = 70, kNobody = 90;
  const auto body = [](int i) { return "text " + std::to_string(i) + "\n.dot line\n.\n"; };
  {
    CSystemTransport transport;
    TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", relay.Port()), 1);
    for (int i = 1; i <= kMails; ++i)
      library.QueueMail(i == kRefused ? "ann@example.org;carol@localhost"
                        : i == kNobody ? "carol@localhost"
                                       : "ann@example.org",
                        "host@example.org", ("burst " + std::to_string(i)).c_str(), body(i).c_str());
    library.StopMailer(true);
  }
  // 149 arrive, two recipients refused.
  ASSERT_TRUE(AllThrough(relay, sink, kMails + 1)) << ReadFile(log) << relay.Complaints();
  EXPECT_EQ(relay.LogLines(": connect from"), 2) << relay.Complaints();
  EXPECT_EQ(relay.LogLines(chunking ? " bdat=" : " data="), 2) << relay.Complaints();
  EXPECT_EQ(relay.LogLines(chunking ? " data=" : " bdat="), 0) << relay.Complaints();
  EXPECT_EQ(relay.Rejections(), 2) << relay.Complaints();
  std::map<std::string, std::string> arrived;
  for (const auto& mail : sink.Mails()) {
    const std::string subject = HeaderValue(mail.content, "Subject");
    EXPECT_TRUE(arrived.emplace(subject, mail.content.substr(mail.content.find("\n\n") + 2)).second)
        << subject << " arrived twice";
  }
  ASSERT_EQ(arrived.size(), static_cast<size_t>(kMails - 1));
  // The sink keeps lines with LF ends, the dots unstuffed.
  for (int i = 1; i <= kMails; ++i) {
    if (i == kNobody) continue;
    EXPECT_EQ(arrived["burst " + std::to_string(i)], body(i)) << i;
  }
  const std::string text = ReadFile(log);
  EXPECT_NE(text.find("rcpt=<carol@localhost> reply=\"504 5.5.2 <carol@localhost>"), std::string::npos) << text;
  EXPECT_NE(text.find("to=<carol@localhost> step="), std::string::npos) << text;
  EXPECT_NE(text.find("why=\"the recipient was refused\""), std::string::npos) << text;
}

TEST_F(Relay, BurstBehindTheDotArrivesByteForByte) { BurstArrivesByteForByte(false); }

TEST_F(Relay, ChunkingBurstArrivesByteForByte) { BurstArrivesByteForByte(true); }

}  // namespace
}  // namespace zel::test
