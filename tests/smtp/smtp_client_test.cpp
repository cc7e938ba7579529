// SPDX-License-Identifier: MIT
// The SMTP dialogue against the scripted server: each case is the server's
// script, the exact bytes the client must send, and the session's results.
#include <gtest/gtest.h>

#include <cstddef>
#include <map>
#include <ostream>
#include <string>

#include "platform/system.h"
#include "smtp/scripted_session.h"
#include "smtp/smtp_client.h"
#include "support/loopback_socket.h"
#include "support/scripted_smtp_server.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
using test::AcceptingScript;
using test::AnswerAt;
using test::Drip;
using test::Expand;
using test::HangUp;
using test::Hear;
using test::HearData;
using test::kSessionTimings;
using test::Raw;
using test::Say;
using test::ScriptedSmtpServer;
using test::ServerScript;
using test::Silence;
using test::Stall;

// One mail to a To, a Cc and a Bcc recipient whose body needs escaping.
void FillMessage(COutgoingMessage& m) {
  m.from = "sender@example.org";
  m.subject = "Subject";
  m.body = "Hello\n.\n.profile\nend";
  m.AddRecipientList("To <to@example.org>", RecipientKind::To);
  m.AddRecipientList("cc@example.org", RecipientKind::Cc);
  m.AddRecipientList("bcc@example.org", RecipientKind::Bcc);
}
constexpr const char* kEscapedBody = "Hello\r\n..\r\n..profile\r\nend\r\n.\r\n";

struct SessionCase {
  const char* name;
  ServerScript script;
  // What the client sends; "H" HELO, "M" MAIL, "1" "2" "3" the RCPTs in
  // envelope order, "D" DATA, "T" the mail text, "Q" QUIT.
  const char* sent;
  int connect, send, quit;  // results; send is -1 when Connect failed
  const char* error;        // lastError after Connect, or after SendMail
};

// The letters of FillMessage's mail, once it has been sent.
std::map<char, std::string> Words(const COutgoingMessage& m) {
  return {{'M', "MAIL From: <sender@example.org>\r\n"},
          {'1', "RCPT TO: <to@example.org>\r\n"},
          {'2', "RCPT TO: <cc@example.org>\r\n"},
          {'3', "RCPT TO: <bcc@example.org>\r\n"},
          {'T', m.header + kEscapedBody}};
}

// Steps of AcceptingScript(3): 0 greeting, 1 HELO, 2 MAIL, 3-5 RCPT, 6 DATA,
// 7 the mail text, 8 QUIT.
ServerScript At(int step, const ServerScript& answer, bool endsSession = false) {
  return AnswerAt(AcceptingScript(3), step, answer, endsSession);
}
ServerScript RefusedAt(int step, const std::string& reply) {
  return At(step, {Say(reply), Hear(), Say("221 Bye")}, true);
}

const std::string kLongReply = [] {
  std::string r;
  for (int i = 0; i < 700; ++i) r += "250-" + std::string(96, 'x') + "\r\n";
  return r + "250 end\r\n";
}();

// A greeting of exactly the 4096 bytes the client reads at a time: a reply
// behind it in the same write is still with the system when the greeting
// is whole.
const std::string kFullReadGreeting = [] {
  constexpr std::size_t kRead = 4096;
  std::string r;
  while (r.size() < kRead - 200) r += "220-" + std::string(94, 'g') + "\r\n";
  return r + "220 " + std::string(kRead - r.size() - 6, 'g') + "\r\n";
}();

const std::vector<SessionCase>& AllCases() {
  static const std::vector<SessionCase> cases = {
      {"Accepted", AcceptingScript(3), "HM123DTQ", 1, 1, 1, "OK"},
      {"GreetingNot220", {Say("554 no service here")}, "", 0, -1, 1, "Server didn't respond."},
      {"GreetingGarbage", {Say("hello")}, "", 0, -1, 1, "Server didn't respond."},
      {"HeloRefused", At(1, {Say("501 bad HELO")}, true), "H", 0, -1, 1, "501:SMTP server error"},
      {"MailRefused", RefusedAt(2, "553 sender refused"), "HMQ", 1, 0, 1, "553:SMTP server error"},
      {"RefusedRcptStillReachesData", At(3, {Say("550 no such user")}), "HM123DTQ", 1, 1, 1,
       "550:SMTP server error"},
      {"AllRcptsRefusedDataDecides",
       At(3, {Say("550 a"), Hear(), Say("550 b"), Hear(), Say("550 c"), Hear(), Say("554 no valid recipients"),
              Hear(), Say("221 Bye")}, true),
       "HM123DQ", 1, 0, 1, "554:SMTP server not ready for data"},
      {"DataNot354", RefusedAt(6, "451 try later"), "HM123DQ", 1, 0, 1, "451:SMTP server not ready for data"},
      {"MailTextRefused", RefusedAt(7, "552 too big"), "HM123DTQ", 1, 0, 1, "552:SMTP server error"},
      {"QuitNot221", At(8, {Say("250 fine")}), "HM123DTQ", 1, 1, 0, "OK"},
      {"MultiLineSplitReplies",
       At(1, {Raw("250-scripted.test Hello\r\n250-SI"), Raw("ZE 1000\r\n250 HE"), Raw("LP\r\n")}), "HM123DTQ",
       1, 1, 1, "OK"},
      {"OneByteAtATime",
       {Drip("220-scripted.test\r\n220 ESMTP\r\n"), Hear(), Drip("250-a\r\n250 b\r\n"), Hear(), Drip("250 ok\r\n"),
        Hear(), Drip("250 ok\r\n"), Hear(), Drip("250 ok\r\n"), Hear(), Drip("250 ok\r\n"), Hear(),
        Drip("354 go\r\n"), HearData(), Drip("250 queued\r\n"), Hear(), Drip("221 bye\r\n")},
       "HM123DTQ", 1, 1, 1, "OK"},
      {"CodeOnlyAndBareLf",
       {Raw("220\n"), Hear(), Say("250"), Hear(), Say("250"), Hear(), Say("250"), Hear(), Say("250"), Hear(),
        Say("250"), Hear(), Say("354"), HearData(), Say("250"), Hear(), Say("221")},
       "HM123DTQ", 1, 1, 1, "OK"},
      // Without PIPELINING a reply that comes with the one before it came
      // before its command: nothing more is said on that connection.
      {"ReplyBeforeItsCommand",
       {Say("220 hi\r\n250 helo"), Hear(), Hear(), Say("250 mail\r\n250 a\r\n250 b"), Hear(), Hear(), Hear(),
        Say("250 c\r\n354 go"), Hear(), HearData(), Say("250 queued\r\n221 bye"), Hear()},
       "", 0, -1, 1, "SMTP server out of step"},
      {"ReplyBeforeItsCommandBehindAFullRead", {Raw(kFullReadGreeting + "250 helo\r\n"), Hear()}, "", 0, -1, 1,
       "SMTP server out of step"},
      {"LongReplyFails", At(1, {Raw(kLongReply)}), "H", 0, -1, 1, "SMTP reply too long"},
      {"CloseInsteadOfGreeting", {HangUp()}, "", 0, -1, 1, "Server didn't respond."},
      {"CloseAfterHelo", At(1, {HangUp()}, true), "H", 0, -1, 1, "Socket Error"},
      {"CloseAfterMail", At(2, {HangUp()}, true), "HM", 1, 0, 0, "Socket Error"},
      {"CloseAfterRcpt", At(3, {HangUp()}, true), "HM1", 1, 0, 0, "Socket Error"},
      {"CloseAfterData", At(6, {HangUp()}, true), "HM123D", 1, 0, 0, "Socket Error"},
      {"CloseAfterMailText", At(7, {HangUp()}, true), "HM123DT", 1, 0, 0, "Socket Error"},
      {"CloseAfterQuit", At(8, {HangUp()}, true), "HM123DTQ", 1, 1, 0, "OK"},
      {"ShutdownAndClose", At(2, {Say("421 shutting down"), HangUp()}, true), "HM", 1, 0, 0,
       "421:SMTP server error"},
      {"SilentGreeting", {Silence()}, "", 0, -1, 1, "Server didn't respond."},
      {"SilentAfterHelo", At(1, {Silence()}, true), "H", 0, -1, 1, "Socket Error"},
      // No QUIT after a reply that never came: the session is given up.
      {"SilentAfterMailText", At(7, {Silence()}, true), "HM123DT", 1, 0, 0, "Socket Error"},
      {"HalfReplyThenSilence", At(2, {Raw("250-first line\r\n"), Silence()}, true), "HM", 1, 0, 0,
       "Socket Error"},
  };
  return cases;
}

class Session : public ::testing::TestWithParam<int> {};

TEST_P(Session, SendsExactlyAndReports) {
  const SessionCase& c = AllCases()[GetParam()];
  COutgoingMessage message;
  FillMessage(message);
  const test::SessionOutcome got = test::RunSession(c.script, message);
  EXPECT_EQ(got.heard, Expand(c.sent, Words(message)));
  EXPECT_EQ(got.connect, c.connect);
  EXPECT_EQ(got.send, c.send);
  EXPECT_EQ(got.quit, c.quit);
  EXPECT_EQ(got.error, c.error);
  EXPECT_EQ(got.connected, 0);
}

INSTANTIATE_TEST_SUITE_P(Scripted, Session, ::testing::Range(0, static_cast<int>(AllCases().size())),
                         [](const auto& info) { return std::string(AllCases()[info.param].name); });

// A server that goes away during a large body, by closing or by no longer
// reading: the send fails as a socket error, and the session ends at once.
struct LargeBodyCase {
  const char* name;
  test::ServerStep afterData;  // what the server does after its 354
  std::size_t bodyBytes;
  SmtpTimings timings;
};

void PrintTo(const LargeBodyCase& c, std::ostream* os) { *os << c.name; }

class LargeBody : public ::testing::TestWithParam<LargeBodyCase> {};

TEST_P(LargeBody, FailsTheSendAndEndsTheSession) {
  ASSERT_TRUE(test::loopback::BrokenPipeSignalAtDefault()) << "SIGPIPE must be able to kill this test";

  ScriptedSmtpServer server(At(6, {Say("354 go"), GetParam().afterData}, true));
  COutgoingMessage message;
  FillMessage(message);
  message.body.assign(GetParam().bodyBytes, 'x');
  CSmtpClient client("127.0.0.1", server.Port(), GetParam().timings);
  ASSERT_EQ(client.Connect(), 1);
  EXPECT_EQ(client.SendMail(&message), 0);
  EXPECT_EQ(client.lastError, "Socket Error");
  EXPECT_EQ(client.Disconnect(), 0);
  server.Finish();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, LargeBody,
    ::testing::Values(
        // A hang-up: the sends after it raise no signal in the host.
        LargeBodyCase{"ServerClosingRaisesNoSignal", HangUp(), 1 << 20, kSessionTimings},
        // One that stops reading holds a send for no more than its limit;
        // the body is more than the socket buffers hold.
        LargeBodyCase{"ServerThatStopsReadingTimesTheSendOut", Stall(), 16 << 20, {5000ms, 1000ms, 300ms}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SmtpClient, RefusesWithoutCommandsWhatCannotBeSent) {
  ScriptedSmtpServer server(AcceptingScript(1));
  COutgoingMessage message;
  message.from = "sender@example.org";
  message.AddRecipientList("cc@example.org", RecipientKind::Cc);
  {
    CSmtpClient client("127.0.0.1", server.Port(), kSessionTimings);
    EXPECT_EQ(client.SendMail(&message), 0);
    EXPECT_EQ(client.lastError, "Must be connected");
    EXPECT_EQ(client.Transmit(&message), 0);
    EXPECT_EQ(client.Disconnect(), 1);
  }
  EXPECT_EQ(server.Finish(), "");
  EXPECT_FALSE(server.Connected());

  ScriptedSmtpServer second(AcceptingScript(1));
  CSmtpClient client("127.0.0.1", second.Port(), kSessionTimings);
  ASSERT_EQ(client.Connect(), 1);
  EXPECT_EQ(client.SendMail(&message), 0);
  EXPECT_EQ(client.lastError, "No Recipients");
  EXPECT_EQ(client.CurrentStep(), DeliveryStep::Rcpt);
  EXPECT_EQ(client.LastReply().text, "") << "the greeting's or HELO's reply is not this failure's";
  client.Disconnect();
  EXPECT_EQ(second.Finish(), Expand("HQ"));
}

TEST(SmtpClient, DropsLineBreaksFromAddresses) {
  ScriptedSmtpServer server(AcceptingScript(1));
  COutgoingMessage message;
  message.from = "sender@example.org\r\nRSET";
  message.body = "x";
  message.AddRecipient("to@exa\rmple.org\n", "", RecipientKind::To);
  CSmtpClient client("127.0.0.1", server.Port(), kSessionTimings);
  ASSERT_EQ(client.Connect(), 1);
  EXPECT_EQ(client.SendMail(&message), 1);
  client.Disconnect();
  EXPECT_EQ(server.Finish(), Expand("H") + "MAIL From: <sender@example.orgRSET>\r\nRCPT TO: <to@example.org>\r\n"
                                        "DATA\r\n" + message.header + "x\r\n.\r\nQUIT\r\n");
}

// An address is checked before anything of the mail goes out: a space
// inside it, a "<", a ">" or a control byte would let the rest of it be
// read as ESMTP parameters (NOTIFY=, AUTH=, SIZE=). Such a recipient is
// refused here and the mail goes to the others; such a sender stops the
// mail. Each row: the sender and the list as a host hands them over, the
// commands the server heard, and the outcome.
TEST(SmtpClient, AddressesThatWouldEndTheirCommandNeverGoOut) {
  struct Row {
    const char* label;
    std::string from, to;
    std::vector<std::string> envelope;  // the RCPTs heard; the sender's MAIL when not empty
    int sent;
    std::string error;
    DeliveryStep step;
    std::vector<std::pair<std::string, std::string>> refused;  // address, why
  };
  const std::string refused = "Recipient address refused: ";
  const Row rows[] = {
      {"recipients that would carry parameters", "host@x.test",
       "ann@x.test;b@x.test> NOTIFY=NEVER;c@x.test NOTIFY=NEVER;d\x1b@x.test;E <e<@x.test>;f\x7f@x.test",
       {"ann@x.test"}, 1, "OK", DeliveryStep::Dot,
       {{"b@x.test> NOTIFY=NEVER", refused + "it holds \">\"; not sent"},
        {"c@x.test NOTIFY=NEVER", refused + "it holds a space; not sent"},
        {"d\x1b@x.test", refused + "it holds a control byte (0x1B); not sent"},
        {"e<@x.test", refused + "it holds \"<\"; not sent"},
        {"f\x7f@x.test", refused + "it holds a control byte (0x7F); not sent"}}},
      {"a sender that would carry parameters", "a@x.test> SIZE=1 BODY=8BITMIME AUTH=evil@x.test", "ann@x.test",
       {}, 0, "Sender address refused: it holds \">\"", DeliveryStep::Mail, {}},
      {"a sender with a tab", "a\t@x.test", "ann@x.test", {}, 0,
       "Sender address refused: it holds a control byte (0x09)", DeliveryStep::Mail, {}},
      {"nobody left", "host@x.test", "b@x.test SIZE=1", {}, 0, "No recipient accepted", DeliveryStep::Rcpt,
       {{"b@x.test SIZE=1", refused + "it holds a space; not sent"}}},
      // As before: spaces around an address, the empty sender, a quoted
      // ";", which no longer adds a recipient.
      {"spaces around an address go as they always went", "host@x.test", " ann@x.test ;bob@x.test",
       {" ann@x.test ", "bob@x.test"}, 1, "OK", DeliveryStep::Dot, {}},
      {"the null sender", "", "ann@x.test", {"ann@x.test"}, 1, "OK", DeliveryStep::Dot, {}},
      {"a ; inside a quoted name", "host@x.test", "\"Ann;evil@x.test;\" <ann@x.test>", {"ann@x.test"}, 1, "OK",
       DeliveryStep::Dot, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    const int rcpts = static_cast<int>(row.envelope.size());
    ScriptedSmtpServer server(rcpts > 0 ? AcceptingScript(rcpts)
                                        : test::ServerScript{Say("220 hi"), Hear(), Say("250 hello"), Hear(),
                                                             Say("221 bye")});
    COutgoingMessage message;
    message.from = row.from;
    message.body = "x";
    message.AddRecipientList(row.to, RecipientKind::To);
    CSmtpClient client("127.0.0.1", server.Port(), kSessionTimings);
    ASSERT_EQ(client.Connect(), 1);
    EXPECT_EQ(client.SendMail(&message), row.sent);
    EXPECT_EQ(client.lastError, row.error);
    EXPECT_EQ(client.CurrentStep(), row.step);
    if (row.sent == 0) {
      EXPECT_EQ(client.LastFailureClass(), FailureClass::Permanent);
    }
    std::vector<std::pair<std::string, std::string>> got;
    for (const RefusedRecipient& r : client.refusedRecipients) {
      got.emplace_back(r.address, r.reply);
      EXPECT_EQ(r.failureClass, FailureClass::Permanent);
    }
    EXPECT_EQ(got, row.refused);
    EXPECT_TRUE(client.CanCarryAnother()) << "the dialogue stays in step";
    client.Disconnect();
    std::string heard = Expand("H");
    if (rcpts > 0) {
      heard += "MAIL From: <" + row.from + ">\r\n";
      for (const std::string& address : row.envelope) heard += "RCPT TO: <" + address + ">\r\n";
      heard += "DATA\r\n" + message.header + "x\r\n.\r\n";
    }
    EXPECT_EQ(server.Finish(), heard + "QUIT\r\n");
  }
}

// A port bound but not listening refuses connections.
TEST(SmtpClient, ConnectFailures) {
  unsigned port = 0;
  const test::loopback::Socket fd = test::loopback::Bind(&port);
  ASSERT_NE(fd, test::loopback::kNoSocket);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    CSmtpClient client(host, port, kSessionTimings);
    EXPECT_EQ(client.Connect(), 0) << host;
    EXPECT_EQ(client.lastError, "Unable to connect to server") << host;
  }
  // A full backlog: the kernel drops further SYNs, so connecting hangs
  // until the connect limit.
  ASSERT_TRUE(test::loopback::Listen(fd, 0));
  platform::StreamSocket filler;
  ASSERT_EQ(filler.Connect("127.0.0.1", port, 5000ms), platform::StreamSocket::ConnectResult::Connected);
  CSmtpClient hanging("127.0.0.1", port, {300ms, 1000ms, 1000ms});
  EXPECT_EQ(hanging.Connect(), 0);
  EXPECT_EQ(hanging.lastError, "Unable to connect to server");

  CSmtpClient badPort("127.0.0.1", 70000, kSessionTimings);
  EXPECT_EQ(badPort.Connect(), 0);
  EXPECT_EQ(badPort.lastError, "Unable to connect to server");
  test::loopback::Close(fd);
}

// Where "localhost" also names ::1, on which nothing listens here, the
// next address is tried.
TEST(SmtpClient, ConnectsByName) {
  ScriptedSmtpServer server({Say("220 hi"), Hear(), Say("250 hi"), Hear(), Say("221 bye")});
  CSmtpClient client("localhost", server.Port(), kSessionTimings);
  EXPECT_EQ(client.Connect(), 1) << client.lastError;
  EXPECT_EQ(client.Disconnect(), 1);
  EXPECT_EQ(server.Finish(), Expand("HQ"));
}

}  // namespace
}  // namespace zel
