// SPDX-License-Identifier: MIT
// PIPELINING (RFC 2920): where EHLO offers it, MAIL, every RCPT and DATA
// go in one write, and each reply, read in order, answers its own command.
// The scripted server hears the whole group before it says a word, so a
// client that waited for a reply between commands would never get one.
#include <gtest/gtest.h>

#include "smtp/body_escaper.h"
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

// The mail every case sends, to the recipients of `list`.
void FillMail(COutgoingMessage& message, const char* list) {
  message.from = "host@example.org";
  message.body = "Body\n";
  message.AddRecipientList(list, RecipientKind::To);
}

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
  FillMail(message, "ann@example.org;bob@example.org;cy@example.org");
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


// Replies are matched to commands by count and order. A reply that came
// before its command was sent, or one more than the commands sent, leaves
// no reply on that connection matched for sure: the mail fails (unknown
// once its text has begun to go, as the server may hold it then), nothing
// more is said, not even QUIT, and the connection is not kept. Real
// servers never do this; each row is the server's script after the
// greeting, what it heard after EHLO, and the outcome.
TEST(Pipelining, RepliesOutOfStepPutTheConnectionInDoubt) {
  const std::string group = "MAIL From: <host@example.org>\r\nRCPT TO: <ann@example.org>\r\n"
                            "RCPT TO: <bob@example.org>\r\nDATA\r\n";
  const std::string mail = "MAIL From: <host@example.org>\r\n", ann = "RCPT TO: <ann@example.org>\r\n";
  const ServerStep pipelining = Say("250-scripted.test\r\n250 PIPELINING");
  const ServerStep groupHeard[] = {Hear(), Hear(), Hear(), Hear()};
  struct Row {
    const char* name;
    ServerScript script;  // after EHLO was heard
    std::string heard;    // after EHLO; "+text": and then the mail text, whole
    FailureClass failureClass;
    DeliveryStep step;
  };
  const auto withGroup = [&](ServerScript after) {
    ServerScript script = {pipelining};
    script.insert(script.end(), std::begin(groupHeard), std::end(groupHeard));
    script.insert(script.end(), after.begin(), after.end());
    return script;
  };
  const Row rows[] = {
      {"answers to the group with the EHLO reply, before the group",
       {Say("250-scripted.test\r\n250 PIPELINING\r\n250 ok\r\n250 ok\r\n250 ok\r\n354 go"), Hear()}, "",
       FailureClass::Transient, DeliveryStep::Mail},
      {"one reply too many to the group",
       withGroup({Raw("250 ok\r\n250 ok\r\n250 ok\r\n250 extra\r\n354 go\r\n"), Hear()}), group,
       FailureClass::Transient, DeliveryStep::Data},
      {"an answer to the text with the 354, before the text",
       withGroup({Raw("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n250 queued\r\n"), Hear()}), group,
       FailureClass::Transient, DeliveryStep::Data},
      // The fault as found: a 250 read as the answer to the text while
      // the server's 550 and 554 were still to be read.
      {"250 to the text, then 550 and 554",
       withGroup({Raw("250 ok\r\n250 ok\r\n250 ok\r\n354 go\r\n"), HearData(),
                  Raw("250 queued\r\n550 5.1.1 no\r\n554 5.7.1 no\r\n"), Hear()}),
       group + "+text", FailureClass::Unknown, DeliveryStep::Dot},
      {"without PIPELINING: RCPT answered twice",
       {Say("250 scripted.test"), Hear(), Say("250 ok"), Hear(), Say("250 ok\r\n250 ok"), Hear()}, mail + ann,
       FailureClass::Transient, DeliveryStep::Rcpt},
      {"without PIPELINING: MAIL refused, and one more reply",
       {Say("250 scripted.test"), Hear(), Say("550 5.7.1 no\r\n250 ok"), Hear()}, mail,
       FailureClass::Transient, DeliveryStep::Mail},
      {"without PIPELINING: a second answer to the text",
       {Say("250 scripted.test"), Hear(), Say("250 ok"), Hear(), Say("250 ok"), Hear(), Say("250 ok"), Hear(),
        Say("354 go"), HearData(), Say("250 queued\r\n250 queued again"), Hear()},
       mail + ann + "RCPT TO: <bob@example.org>\r\nDATA\r\n+text", FailureClass::Unknown, DeliveryStep::Dot},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ServerScript script = {Say("220 hi"), Hear()};
    script.insert(script.end(), row.script.begin(), row.script.end());
    ScriptedSmtpServer server(script);
    CSmtpClient client("127.0.0.1", server.Port(), kSessionTimings, kEhlo);
    COutgoingMessage message;
    FillMail(message, "ann@example.org;bob@example.org");
    ASSERT_EQ(client.Connect(), 1);
    EXPECT_EQ(client.SendMail(&message), 0);
    EXPECT_EQ(client.lastError, "SMTP server out of step");
    EXPECT_EQ(client.LastFailureClass(), row.failureClass);
    EXPECT_EQ(client.CurrentStep(), row.step);
    EXPECT_NE(client.FailureDetail().find("no command had asked for"), std::string::npos);
    EXPECT_TRUE(client.LastReply().text.empty());  // no reply speaks for this mail
    EXPECT_FALSE(client.CanCarryAnother());
    EXPECT_EQ(client.connected, 0);
    client.Disconnect();  // says nothing: the connection is gone
    std::string heard = row.heard;
    if (const std::size_t text = heard.find("+text"); text != std::string::npos)
      heard.replace(text, 5, DataText(message));
    EXPECT_EQ(server.Finish(), Expand("E") + heard);
  }
}

}  // namespace
}  // namespace zel::test
