// SPDX-License-Identifier: MIT
// PIPELINING (RFC 2920): where EHLO offers it, MAIL, every RCPT and DATA
// go in one write, and each reply, read in order, answers its own command.
// The scripted server hears the whole group before it says a word, so a
// client that waited for a reply between commands would never get one.
#include <gtest/gtest.h>

#include "smtp/outgoing_message.h"
#include "smtp/smtp_client.h"
#include "support/scripted_smtp_server.h"
#include "support/session_timings.h"
#include "scripted_session.h"

namespace zel::test {
namespace {

const SmtpSecurity kEhlo = [] {
  SmtpSecurity security;
  security.ehlo = true;
  return security;
}();

struct PipelinedCase {
  const char* name;
  std::string groupReplies;  // the answers to MAIL, the three RCPTs and DATA, in one piece
  ServerScript after;        // what the server does once they are out
  std::string afterGroup;    // what the client sends after DATA, QUIT included
  int sent;
  const char* error;         // lastError: the refused RCPT's stays, as without PIPELINING
  DeliveryStep step;         // where the mail stopped (Dot once it went)
  std::vector<std::string> refused;
};

const std::vector<PipelinedCase>& Cases() {
  static const std::vector<PipelinedCase> cases = {
      {"RefusedInTheMiddle", "250 ok\r\n250 ok\r\n550 5.1.1 no bob\r\n250 ok\r\n354 go\r\n",
       {HearData(), Say("250 queued"), Hear(), Say("221 bye")}, "text.QUIT", 1, "550:SMTP server error", DeliveryStep::Dot,
       {"bob@example.org"}},
      {"MailRefusedTheRestAnsweredInStep", "451 4.3.0 later\r\n503 5.5.1 no MAIL\r\n503 5.5.1 no MAIL\r\n"
       "503 5.5.1 no MAIL\r\n503 5.5.1 no MAIL\r\n",
       {Hear(), Say("221 bye")}, "QUIT", 0, "451:SMTP server error", DeliveryStep::Mail, {}},
      {"NobodyLeftButDataTaken", "250 ok\r\n550 a\r\n550 b\r\n550 c\r\n354 go\r\n",
       {HearData(), Say("554 no valid recipients"), Hear(), Say("221 bye")}, "dot.QUIT", 0,
       "No recipient accepted", DeliveryStep::Data, {"ann@example.org", "bob@example.org", "cy@example.org"}},
      {"NobodyLeftDataRefused", "250 ok\r\n550 a\r\n550 b\r\n550 c\r\n554 no valid recipients\r\n",
       {Hear(), Say("221 bye")}, "QUIT", 0, "554:SMTP server not ready for data", DeliveryStep::Data,
       {"ann@example.org", "bob@example.org", "cy@example.org"}},
      {"HangUpInsideTheReplies", "250 ok\r\n250 ok\r\n", {HangUp()}, "QUIT", 0, "Socket Error",
       DeliveryStep::Rcpt, {}},
  };
  return cases;
}

class Pipelining : public ::testing::TestWithParam<int> {};

TEST_P(Pipelining, OneWriteRepliesMatchedInOrder) {
  const PipelinedCase& c = Cases()[GetParam()];
  ServerScript script = {Say("220 hi"), Hear(), Say("250-scripted.test\r\n250 PIPELINING"),
                         Hear(), Hear(), Hear(), Hear(), Hear(), Raw(c.groupReplies)};
  script.insert(script.end(), c.after.begin(), c.after.end());
  ScriptedSmtpServer server(script);
  CSmtpClient client("127.0.0.1", server.Port(), kSessionTimings, kEhlo);
  COutgoingMessage message;
  message.from = "host@example.org";
  message.body = "Body\n";
  message.AddRecipientList("ann@example.org;bob@example.org;cy@example.org", RecipientKind::To);
  ASSERT_EQ(client.Connect(), 1);
  EXPECT_TRUE(client.OffersPipelining());
  EXPECT_EQ(client.SendMail(&message), c.sent);
  EXPECT_EQ(client.lastError, c.error);
  EXPECT_EQ(client.CurrentStep(), c.step);
  std::vector<std::string> refused;
  for (const RefusedRecipient& r : client.refusedRecipients) refused.push_back(r.address);
  EXPECT_EQ(refused, c.refused);
  client.Disconnect();
  const std::string heard = server.Finish();
  const std::string group = Expand("E") + "MAIL From: <host@example.org>\r\nRCPT TO: <ann@example.org>\r\n"
                            "RCPT TO: <bob@example.org>\r\nRCPT TO: <cy@example.org>\r\nDATA\r\n";
  ASSERT_EQ(heard.substr(0, group.size()), group);
  const std::string rest = heard.substr(group.size());
  const std::string after = c.afterGroup;
  if (after == "text.QUIT") {
    EXPECT_NE(rest.find("\r\n\r\nBody\r\n.\r\nQUIT\r\n"), std::string::npos) << rest;
  } else if (after == "dot.QUIT") {
    EXPECT_EQ(rest, ".\r\nQUIT\r\n");
  } else {
    EXPECT_EQ(rest, c.sent == 0 && c.step == DeliveryStep::Rcpt ? "" : "QUIT\r\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Scripted, Pipelining, ::testing::Range(0, static_cast<int>(Cases().size())),
                         [](const auto& info) { return std::string(Cases()[info.param].name); });

// Without PIPELINING offered, each command waits for its reply, as before.
TEST(Pipelining, NotOfferedNotUsed) {
  ScriptedSmtpServer server({Say("220 hi"), Hear(), Say("250 scripted.test"), Hear(), Say("250 ok"), Hear(),
                             Say("250 ok"), Hear(), Say("354 go"), HearData(), Say("250 queued"), Hear(),
                             Say("221 bye")});
  CSmtpClient client("127.0.0.1", server.Port(), kSessionTimings, kEhlo);
  COutgoingMessage message;
  message.from = "host@example.org";
  message.body = "Body\n";
  message.AddRecipientList("ann@example.org", RecipientKind::To);
  ASSERT_EQ(client.Connect(), 1);
  EXPECT_FALSE(client.OffersPipelining());
  EXPECT_EQ(client.SendMail(&message), 1);
  client.Disconnect();
  EXPECT_NE(server.Finish().find("RCPT TO: <ann@example.org>\r\nDATA\r\n"), std::string::npos);
}

}  // namespace
}  // namespace zel::test
