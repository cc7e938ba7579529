// SPDX-License-Identifier: MIT
// The opt-in ESMTP path against the scripted server: what EHLO's reply
// makes the session do, how it refuses to go on without the TLS it was
// asked for, and the plain path's bytes when nothing is asked. The TLS
// handshakes themselves run against real servers (tests/tls).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mailer/mail_job.h"
#include "platform/system.h"
#include "smtp/base64.h"
#include "smtp/body_escaper.h"
#include "smtp/esmtp_capabilities.h"
#include "smtp/scripted_session.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_delivery.h"
#include "support/composed_header.h"
#include "support/scripted_smtp_server.h"

namespace zel {
namespace {

using namespace test;  // the scripted server's steps and the session runner

std::string WithoutDate(std::string transcript) { return Masked(std::move(transcript)); }

TEST(PlainPath, NoSettingsSendsTheHeloDialogueByteForByte) {
  ScriptedSmtpServer server(AcceptingScript(1));
  CMailJob job{"Ann <ann@example.org>", "host@example.org", "Subject", "Body\n"};
  DeliverJobViaSmtp("127.0.0.1", server.Port(), job, kSessionTimings);
  EXPECT_EQ(WithoutDate(server.Finish()),
            Expand("H") +
                "MAIL From: <host@example.org>\r\n"
                "RCPT TO: <ann@example.org>\r\n"
                "DATA\r\n"
                "From: host@example.org\r\n"
                "To: Ann <ann@example.org>\r\n"
                "Cc: \r\n"
                "MIME-Version: 1.0\r\n"
                "Content-Type: text/plain; charset=" +
                platform::DefaultMailCharset() +
                "\r\n"
                "Content-Transfer-Encoding: 8bit\r\n"
                "Date: *\r\n"
                "Message-ID: *\r\n"
                "Subject: Subject\r\n"
                "X-Mailer: Brisvel\r\n"
                "\r\n"
                "Body\r\n"
                ".\r\n"
                "QUIT\r\n");
}

const std::string kEhloReply = "250-scripted.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250-SIZE 100000\r\n250 HELP";

struct EsmtpCase {
  const char* name;
  SmtpSecurity security;
  const char* body;
  ServerScript script;
  const char* sent;  // "E" EHLO, "H" HELO, "S" STARTTLS, "M" MAIL, "8" MAIL with BODY=8BITMIME,
                     // "R" RCPT, "D" DATA, "T" the mail text, "Q" QUIT
  int connect, send;
  const char* error;  // lastError after Connect, or after SendMail; a prefix when it ends in "*"
};

SmtpSecurity Ehlo() {
  SmtpSecurity s;
  s.ehlo = true;
  return s;
}
SmtpSecurity StartTls() {
  SmtpSecurity s;
  s.mode = SmtpSecurity::Mode::kStartTls;
  return s;
}
SmtpSecurity LoginWithoutTls() {
  SmtpSecurity s;
  s.user = "ann";
  s.password = "secret";
  return s;
}

// A session that takes the mail after `hello` answered the greeting's
// EHLO or HELO.
ServerScript Accepting(const std::string& hello) {
  return {Say("220 scripted.test ESMTP"), Hear(), Say(hello), Hear(), Say("250 ok"), Hear(), Say("250 ok"),
          Hear(), Say("354 go"), HearData(), Say("250 queued"), Hear(), Say("221 bye")};
}

const std::vector<EsmtpCase>& Cases() {
  static const std::vector<EsmtpCase> cases = {
      {"EightBitMailDeclaresIt", Ehlo(), "Gr\xfc\xdf" "e", Accepting(kEhloReply), "E8RDTQ", 1, 1, "OK"},
      {"SevenBitMailDeclaresNothing", Ehlo(), "Hello", Accepting(kEhloReply), "EMRDTQ", 1, 1, "OK"},
      {"NoEightBitMimeOffered", Ehlo(), "Gr\xfc\xdf" "e", Accepting("250-scripted.test\r\n250 SIZE"), "EMRDTQ", 1,
       1, "OK"},
      {"HeloWhenEhloIsUnknown", Ehlo(), "Gr\xfc\xdf" "e",
       {Say("220 old.test"), Hear(), Say("502 what?"), Hear(), Say("250 old.test"), Hear(), Say("250 ok"), Hear(),
        Say("250 ok"), Hear(), Say("354 go"), HearData(), Say("250 queued"), Hear(), Say("221 bye")},
       "EHMRDTQ", 1, 1, "502:SMTP server error"},
      {"EhloRefusedOtherwise", Ehlo(), "x", {Say("220 hi"), Hear(), Say("554 go away")}, "E", 0, -1,
       "554:SMTP server error"},
      {"TooBigForSize", Ehlo(), "Hello",
       {Say("220 hi"), Hear(), Say("250-scripted.test\r\n250 SIZE 200"), Hear(), Say("221 bye")}, "EQ", 1, 0,
       "Mail exceeds the server's SIZE limit of 200 bytes"},
      // Giving up on its own, the session still says QUIT.
      {"NoStartTlsOffered", StartTls(), "x", {Say("220 hi"), Hear(), Say(kEhloReply), Hear(), Say("221 bye")},
       "EQ", 0, -1, "STARTTLS not offered by the server"},
      {"StartTlsRefused", StartTls(), "x",
       {Say("220 hi"), Hear(), Say("250-scripted.test\r\n250 STARTTLS"), Hear(), Say("454 TLS not available")},
       "ES", 0, -1, "454:SMTP server refused STARTTLS"},
      // What follows the 220 in the same packet came in plain text.
      {"BytesAfterStartTlsReply", StartTls(), "x",
       {Say("220 hi"), Hear(), Say("250-scripted.test\r\n250 STARTTLS"), Hear(),
        Raw("220 go ahead\r\n250-injected\r\n250 AUTH PLAIN\r\n")},
       "ES", 0, -1, "Server sent more after its STARTTLS reply"},
      {"HangUpInsteadOfHandshake", StartTls(), "x",
       {Say("220 hi"), Hear(), Say("250-scripted.test\r\n250 starttls"), Hear(), Say("220 go ahead"), HangUp()},
       "ES", 0, -1, "TLS handshake failed: *"},
      {"NoLoginWithoutTls", LoginWithoutTls(), "x",
       {Say("220 hi"), Hear(), Say("250 hi"), Hear(), Say("221 bye")}, "HQ", 0, -1,
       "AUTH refused: credentials go over TLS only"},
  };
  return cases;
}

// The letters of the table's mail, once it has been sent.
std::map<char, std::string> Words(const COutgoingMessage& m) {
  return {{'S', "STARTTLS\r\n"},
          {'M', "MAIL From: <host@example.org>\r\n"},
          {'8', "MAIL From: <host@example.org> BODY=8BITMIME\r\n"},
          {'R', "RCPT TO: <rcpt@example.org>\r\n"},
          {'T', DataText(m)}};
}

class Esmtp : public ::testing::TestWithParam<int> {};

TEST_P(Esmtp, SendsExactlyAndReports) {
  const EsmtpCase& c = Cases()[GetParam()];
  COutgoingMessage message;
  message.from = "host@example.org";
  message.body = c.body;
  message.AddRecipientList("rcpt@example.org", RecipientKind::To);
  const SessionOutcome got = RunSession(c.script, message, c.security);
  EXPECT_EQ(got.heard, Expand(c.sent, Words(message)));
  EXPECT_EQ(got.connect, c.connect);
  EXPECT_EQ(got.send, c.send);
  const std::string want = c.error;
  if (!want.empty() && want.back() == '*')
    EXPECT_EQ(got.error.substr(0, want.size() - 1), want.substr(0, want.size() - 1));
  else
    EXPECT_EQ(got.error, want);
  EXPECT_EQ(got.security, "plain");
}

INSTANTIATE_TEST_SUITE_P(Scripted, Esmtp, ::testing::Range(0, static_cast<int>(Cases().size())),
                         [](const auto& info) { return std::string(Cases()[info.param].name); });

TEST(EhloReply, KeywordsAndMechanisms) {
  struct Case {
    const char* reply;
    bool startTls, eightBitMime, plain, login;
    std::uint64_t size;
  } cases[] = {
      {"250 only.the.name\r\n", false, false, false, false, 0},
      // The name line carries no keywords, whatever it says.
      {"250-STARTTLS 8BITMIME\r\n250 HELP\r\n", false, false, false, false, 0},
      {"250-mx\r\n250-starttls\r\n250-8bitmime\r\n250-auth login plain\r\n250 SIZE 35882577\r\n", true, true, true,
       true, 35882577},
      {"250-mx\r\n250-AUTH=LOGIN\r\n250-AUTH CRAM-MD5 XOAUTH2\r\n250 SIZE\r\n", false, false, false, true, 0},
      {"250-mx\n250-AUTH PLAINISH LOGINS\n250-SIZE 12x\n250 STARTTLSX\n", false, false, false, false, 0},
      {"250-mx\r\n250-SIZE 0\r\n250 AUTH PLAIN\r\n", false, false, true, false, 0},
  };
  for (const Case& c : cases) {
    const EsmtpCapabilities caps = ParseEhloReply(c.reply);
    EXPECT_EQ(caps.startTls, c.startTls) << c.reply;
    EXPECT_EQ(caps.eightBitMime, c.eightBitMime) << c.reply;
    EXPECT_EQ(caps.authPlain, c.plain) << c.reply;
    EXPECT_EQ(caps.authLogin, c.login) << c.reply;
    EXPECT_EQ(caps.sizeLimit, c.size) << c.reply;
  }
}

// RFC 4648's vectors, and the PLAIN response of RFC 4616's example.
TEST(EhloReply, Base64) {
  const char* vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                              {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                              {"foobar", "Zm9vYmFy"}};
  for (const auto& v : vectors) EXPECT_EQ(Base64(v[0]), v[1]);
  EXPECT_EQ(Base64(std::string("\0tim\0tanstaaftanstaaf", 21)), "AHRpbQB0YW5zdGFhZnRhbnN0YWFm");
  EXPECT_EQ(Base64("\xff\xfe"), "//4=");
}

}  // namespace
}  // namespace zel
