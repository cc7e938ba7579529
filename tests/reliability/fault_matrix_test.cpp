// SPDX-License-Identifier: MIT
// Every step of an SMTP session against every way a server can fail it,
// as one table: a 4xx or 5xx reply, 421 and a hang-up, a hang-up without a
// word, and silence past the session's (shortened) time limit. Whatever the
// cell, the delivery ends without a crash, sends no mail text before the
// server said 354, closes its connection, classes its failure as the cell
// calls for, and the next mail goes out.
#include <gtest/gtest.h>

#include <string>

#include "process_usage.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_delivery.h"
#include "support/scripted_smtp_server.h"
#include "support/session_timings.h"
#include "support/smtp_servers.h"

namespace zel {
namespace {

using test::ServerScript;

// The steps in the order a session meets them; `answer` counts the client
// lines heard before the server's answer (AnswerAt).
struct Step {
  const char* name;
  int answer;
};
void PrintTo(const Step& step, std::ostream* out) { *out << step.name; }
constexpr Step kSteps[] = {{"Greeting", 0}, {"Helo", 1}, {"Mail", 2}, {"Rcpt1", 3},
                           {"Rcpt2", 4},    {"Data", 5}, {"Dot", 6},  {"Quit", 7}};

struct Fault {
  const char* name;
  ServerScript answer;
  bool endsSession;
  FailureClass failureClass;  // of the failed step; after the final dot a lost answer is Unknown
  const char* dsn;
};
const Fault kFaults[] = {
    {"Transient", {test::Say("451 4.3.0 try again later")}, false, FailureClass::Transient, "4.3.0"},
    {"Permanent", {test::Say("554 5.7.1 refused")}, false, FailureClass::Permanent, "5.7.1"},
    {"ShutdownThenClose", {test::Say("421 4.3.2 closing"), test::HangUp()}, true, FailureClass::Transient, "4.3.2"},
    {"CloseWithoutReply", {test::HangUp()}, true, FailureClass::Transient, ""},
    {"Silence", {test::Silence()}, true, FailureClass::Transient, ""},
};

// The class the cell's outcome must carry, and that of the one refused
// recipient when a RCPT answer refused one and the session went on.
struct Expected {
  bool sent;
  FailureClass failureClass;
  std::string dsn;
  bool refused;
};
Expected ExpectedFor(const Step& step, const Fault& fault) {
  const bool rcpt = step.answer == 3 || step.answer == 4;
  const bool replied = fault.dsn[0] != '\0';
  if (step.answer == 7) return {true, FailureClass::None, "", false};  // QUIT: the mail went
  if (rcpt && !fault.endsSession) return {true, FailureClass::None, "", true};
  // The 421 refused the recipient; the closed connection then failed the
  // next step, with no reply to show.
  if (rcpt && replied) return {false, FailureClass::Transient, "", true};
  if (step.answer == 6 && !replied) return {false, FailureClass::Unknown, "", false};
  return {false, fault.failureClass, fault.dsn, false};
}

CMailJob Job(const std::string& subject) {
  return CMailJob("Ann <ann@example.org>;bob@example.org", "host@example.org", subject,
                  "the text of " + subject + "\r\n");
}

class FaultMatrix : public ::testing::TestWithParam<std::tuple<Step, int>> {};

TEST_P(FaultMatrix, SessionEndsCleanlyAndTheNextMailGoesOut) {
  const auto [step, faultIndex] = GetParam();
  const Fault& fault = kFaults[faultIndex];
  const std::size_t descriptors = test::OpenDescriptors();

  std::string transcript;
  {
    test::ScriptedSmtpServer server(
        test::AnswerAt(test::AcceptingScript(2), step.answer, fault.answer, fault.endsSession));
    CMailJob job = Job("first");
    const DeliveryOutcome outcome = DeliverJobViaSmtp("127.0.0.1", server.Port(), job, test::kSessionTimings);
    transcript = server.Finish();
    const Expected expected = ExpectedFor(step, fault);
    EXPECT_EQ(outcome.sent, expected.sent) << outcome.reply;
    EXPECT_EQ(ClassName(outcome.failureClass), std::string(ClassName(expected.failureClass))) << outcome.reply;
    EXPECT_EQ(outcome.dsn, expected.dsn) << outcome.reply;
    ASSERT_EQ(outcome.refused.size(), expected.refused ? 1u : 0u);
    if (expected.refused) {
      EXPECT_EQ(ClassName(outcome.refused[0].failureClass), std::string(ClassName(fault.failureClass)));
      EXPECT_EQ(outcome.refused[0].dsn, fault.dsn);
    }
  }
  EXPECT_EQ(test::OpenDescriptors(), descriptors) << "the session left its connection open";

  // The server said 354 when the fault came after DATA's answer, or when
  // only a recipient was refused and the session went on.
  const bool said354 = step.answer > 5 || ((step.answer == 3 || step.answer == 4) && !fault.endsSession);
  const std::size_t data = transcript.find("DATA\r\n");
  const std::size_t text = transcript.find("Subject: first");
  if (said354) {
    ASSERT_NE(text, std::string::npos) << transcript;
    EXPECT_LT(data, text) << transcript;
  } else {
    EXPECT_EQ(text, std::string::npos) << "mail text sent without a 354:\n" << transcript;
  }

  // The next mail, to a real server.
  if (const std::string why = test::LocalSmtpServer::SkipReason(test::LocalSmtpServer::kSmtpSink); !why.empty())
    GTEST_SKIP() << why;
  test::LocalSmtpServer sink(test::LocalSmtpServer::kSmtpSink);
  CMailJob job = Job("second");
  DeliverJobViaSmtp("127.0.0.1", sink.Port(), job, test::kSessionTimings);
  ASSERT_TRUE(sink.WaitForMails(1));
  const auto mails = sink.Mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].recipients, (std::vector<std::string>{"ann@example.org", "bob@example.org"}));
  EXPECT_NE(mails[0].content.find("\nSubject: second\n"), std::string::npos) << mails[0].content;
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix,
                         ::testing::Combine(::testing::ValuesIn(kSteps),
                                            ::testing::Range(0, static_cast<int>(std::size(kFaults)))),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  kFaults[std::get<1>(info.param)].name;
                         });

}  // namespace
}  // namespace zel
