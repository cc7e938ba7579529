// SPDX-License-Identifier: MIT
// The next mail behind the dot (RFC 2920 3.1): with smtp_reuse and
// PIPELINING, the next queued mail's MAIL, RCPTs and DATA go in the write
// that ends the mail before with its ".". The scripted server hears each
// whole group before it answers, so a client that waited for the dot's
// reply before it sent the next envelope would never get one. Each mail
// keeps its own outcome; none is lost or sent twice.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mailer/mail_job.h"
#include "smtp/burst_outcomes.h"
#include "smtp/smtp_connections.h"
#include "smtp/smtp_delivery.h"
#include "support/scripted_smtp_server.h"
#include "support/session_timings.h"

namespace zel::test {
namespace {

SmtpOptions Reusing() {
  SmtpOptions options;
  options.security.ehlo = true;
  options.reuse.enabled = true;
  return options;
}

std::vector<std::unique_ptr<CMailJob>> Mails(int count) {
  std::vector<std::unique_ptr<CMailJob>> jobs;
  for (int i = 1; i <= count; ++i)
    jobs.push_back(std::make_unique<CMailJob>("rcpt@example.org", "host@example.org", "Mail " + std::to_string(i),
                                              "body of mail " + std::to_string(i) + "\n"));
  return jobs;
}

// The jobs one after the other, each told of the one behind it, as the
// worker delivers its queue.
std::vector<DeliveryOutcome> DeliverAll(unsigned port, std::vector<std::unique_ptr<CMailJob>>& jobs,
                                        CSmtpConnections& connections, const SmtpOptions& options) {
  std::vector<DeliveryOutcome> outcomes;
  for (std::size_t i = 0; i < jobs.size(); ++i)
    outcomes.push_back(DeliverJobViaSmtp("127.0.0.1", port, *jobs[i], kSessionTimings, options, &connections,
                                         i + 1 < jobs.size() ? jobs[i + 1].get() : nullptr));
  connections.CloseAll();
  return outcomes;
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::string kEnvelopeReplies = "250 ok\r\n250 ok\r\n354 go\r\n";

ServerScript Opening() {
  return {Say("220 hi"), Hear(), Say("250-scripted.test\r\n250 PIPELINING"), Hear(), Hear(), Hear(),
          Raw(kEnvelopeReplies)};
}

// Twelve mails on one connection, each envelope behind the dot before it;
// mail 10's dot refused, mail 11 with a recipient refused for now.
TEST(BehindTheDot, TwelveMailsEachItsOwnOutcome) {
  std::vector<std::unique_ptr<CMailJob>> jobs = Mails(12);
  jobs[10]->to = "rcpt@example.org;full@example.org";
  ServerScript script = Opening();
  for (int mail = 1; mail <= 12; ++mail) {
    script.push_back(HearData());
    std::string replies = mail == 10 ? "550 5.7.1 refused as spam\r\n" : "250 2.0.0 queued\r\n";
    if (mail < 12) {
      const int rcpts = mail + 1 == 11 ? 2 : 1;
      for (int line = 0; line < rcpts + 2; ++line) script.push_back(Hear());
      replies += mail + 1 == 11 ? "250 ok\r\n250 ok\r\n452 4.2.2 mailbox full\r\n354 go\r\n" : kEnvelopeReplies;
    }
    script.push_back(Raw(replies));
  }
  script.push_back(Hear());
  script.push_back(Say("221 bye"));
  ScriptedSmtpServer server(script);
  CSmtpConnections connections(Reusing().reuse);
  const std::vector<DeliveryOutcome> outcomes = DeliverAll(server.Port(), jobs, connections, Reusing());
  const std::string heard = server.Finish();

  ASSERT_EQ(outcomes.size(), 12u);
  for (int mail = 1; mail <= 12; ++mail) {
    const DeliveryOutcome& outcome = outcomes[mail - 1];
    SCOPED_TRACE("mail " + std::to_string(mail));
    EXPECT_EQ(outcome.reusedConnection, mail > 1);
    EXPECT_EQ(Count(heard, "body of mail " + std::to_string(mail) + "\r\n"), 1u);
    ExpectBurstOutcome(outcome, mail);
  }
  // One session: one EHLO, no RSET after the refused dot (its transaction
  // ended there), each dot followed at once by the next envelope.
  EXPECT_EQ(Count(heard, "EHLO "), 1u);
  EXPECT_EQ(Count(heard, "RSET"), 0u);
  EXPECT_EQ(Count(heard, "\r\n.\r\nMAIL From: <host@example.org>\r\n"), 11u);
  EXPECT_EQ(heard.substr(heard.size() - 11), "\r\n.\r\nQUIT\r\n");
}

// Where the connection ends or falls out of step after the dot of mail 2,
// mail 2 keeps what its dot's reply said (unknown without one), and mail 3, whose envelope went
// behind that dot, goes on a new connection (here: one that never greets,
// so it fails for now and stays to be tried again). Its text never went on
// the first one.
TEST(BehindTheDot, TroubleAfterADotSpoilsNoMail) {
  struct Row {
    const char* name;
    std::string afterSecondDot;  // the answers to mail 2's dot and mail 3's envelope
    bool hangUp;
    bool secondSent;
    FailureClass secondClass;
  };
  const Row rows[] = {
      {"NoAnswerToTheDot", "", true, false, FailureClass::Unknown},
      {"GoodbyeForTheDot", "421 4.3.2 going down\r\n", true, false, FailureClass::Transient},
      {"GoodbyeForTheNextMail", "250 queued\r\n421 4.3.2 going down\r\n", true, true, FailureClass::None},
      {"OneReplyTooMany", "250 queued\r\n250 again\r\n" + kEnvelopeReplies, false, true, FailureClass::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<CMailJob>> jobs = Mails(3);
    ServerScript script = Opening();
    for (const ServerStep& step : {HearData(), Hear(), Hear(), Hear()}) script.push_back(step);
    script.push_back(Raw("250 queued\r\n" + kEnvelopeReplies));
    for (const ServerStep& step : {HearData(), Hear(), Hear(), Hear()}) script.push_back(step);
    script.push_back(Raw(row.afterSecondDot));
    script.push_back(row.hangUp ? HangUp() : Silence());
    ScriptedSmtpServer server(script);
    CSmtpConnections connections(Reusing().reuse);
    const std::vector<DeliveryOutcome> outcomes = DeliverAll(server.Port(), jobs, connections, Reusing());
    const std::string heard = server.Finish();
    ASSERT_EQ(outcomes.size(), 3u);
    EXPECT_TRUE(outcomes[0].sent);
    EXPECT_EQ(outcomes[1].sent, row.secondSent);
    EXPECT_EQ(outcomes[1].failureClass, row.secondClass);
    if (!row.secondSent) {
      EXPECT_EQ(outcomes[1].failedStep, DeliveryStep::Dot);
    }
    EXPECT_FALSE(outcomes[2].sent);
    EXPECT_EQ(outcomes[2].failureClass, FailureClass::Transient);
    EXPECT_EQ(outcomes[2].failedStep, DeliveryStep::Greeting);
    EXPECT_EQ(Count(heard, "body of mail 1\r\n"), 1u);
    EXPECT_EQ(Count(heard, "body of mail 2\r\n"), 1u);
    EXPECT_EQ(Count(heard, "body of mail 3"), 0u);
    EXPECT_EQ(Count(heard, "MAIL From:"), 3u);
    // Nothing is said to a server that may be in DATA.
    EXPECT_EQ(Count(heard, "QUIT"), 0u);
  }
}

}  // namespace
}  // namespace zel::test
