// SPDX-License-Identifier: MIT
// CHUNKING (RFC 3030): with smtp_reuse, a window of queued mails goes at
// once on the kept connection, each as MAIL, RCPT and "BDAT <n> LAST" with
// its text. The scripted server hears each whole window before it answers,
// so a client that waited for any reply inside a window would never get
// one. Each mail keeps its own outcome; none is lost or sent twice.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "mailer/mail_job.h"
#include "mailer/transport.h"
#include "platform/cut_off.h"
#include "smtp/burst_outcomes.h"
#include "smtp/smtp_connections.h"
#include "smtp/smtp_delivery.h"
#include "support/files_and_waiting.h"
#include "support/scripted_smtp_server.h"
#include "support/session_timings.h"

namespace zel::test {
namespace {

SmtpOptions Chunking(unsigned window = 8) {
  SmtpOptions options;
  options.security.ehlo = true;
  options.reuse.enabled = true;
  options.chunking.window = window;
  return options;
}

// A fixed header, so that the bytes on the wire are known.
std::string HeaderOf(int mail) {
  return "From: host@example.org\r\nTo: rcpt@example.org\r\nSubject: Mail " + std::to_string(mail) + "\r\n\r\n";
}

std::vector<std::unique_ptr<CMailJob>> Mails(int count) {
  std::vector<std::unique_ptr<CMailJob>> jobs;
  for (int i = 1; i <= count; ++i) {
    jobs.push_back(std::make_unique<CMailJob>("rcpt@example.org", "host@example.org", "Mail " + std::to_string(i),
                                              "body of mail " + std::to_string(i) + "\n"));
    jobs.back()->composedHeader = HeaderOf(i);
  }
  return jobs;
}

// What goes for mail `mail` with `rcpts` recipients: its group and chunk.
std::string Chunked(const CMailJob& job, int mail, int rcpts) {
  std::string text = HeaderOf(mail) + job.body;
  text.insert(text.size() - 1, "\r");  // the body's LF becomes CRLF
  std::string group = "MAIL From: <host@example.org>\r\n";
  for (int i = 0; i < rcpts; ++i) group += i == 0 ? "RCPT TO: <rcpt@example.org>\r\n" : "RCPT TO: <full@example.org>\r\n";
  return group + "BDAT " + std::to_string(text.size()) + " LAST\r\n" + text;
}

// The jobs from `from` on, as the worker hands its queue over: the
// transport says how many went; stops where `until` is reached.
void DeliverQueue(unsigned port, std::vector<std::unique_ptr<CMailJob>>& jobs, std::size_t from, std::size_t until,
                  CSmtpConnections& connections, const SmtpOptions& options, std::vector<DeliveryOutcome>& outcomes,
                  std::vector<std::size_t>* windows = nullptr) {
  for (std::size_t at = from; at < until;) {
    std::vector<CMailJob*> queued;
    for (std::size_t i = at; i < jobs.size() && queued.size() < CTransport::kMostJobsAtOnce; ++i)
      queued.push_back(jobs[i].get());
    const std::size_t before = outcomes.size();
    DeliverJobsViaSmtp("127.0.0.1", port, queued, kSessionTimings, options, &connections, outcomes);
    ASSERT_GT(outcomes.size(), before);
    if (windows != nullptr) windows->push_back(outcomes.size() - before);
    at += outcomes.size() - before;
  }
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::string kOffer = "250-scripted.test\r\n250-PIPELINING\r\n250-8BITMIME\r\n250 CHUNKING";

// The server hears `mails` whole groups with their chunks, then says `replies`.
void HearWindow(ServerScript& script, const std::vector<int>& rcpts, const std::string& replies) {
  for (int count : rcpts) {
    script.push_back(Hear());
    for (int i = 0; i < count; ++i) script.push_back(Hear());
    script.push_back(HearChunk());
  }
  script.push_back(Raw(replies));
}

const std::string kTaken = "250 2.1.0 ok\r\n250 2.1.5 ok\r\n250 2.0.0 queued\r\n";

// Twelve mails on one connection: the first alone (nothing kept yet), then
// the other eleven in one hand-over: eight in flight, answered only once
// all eight are heard, and the three behind them once those answers came.
// Mail 5's every recipient refused, mail 10's text refused, mail 11's
// second recipient refused for now.
TEST(Chunking, WindowsOfMailsEachItsOwnOutcome) {
  std::vector<std::unique_ptr<CMailJob>> jobs = Mails(12);
  jobs[4]->to = "rcpt@example.org;full@example.org";
  jobs[10]->to = "rcpt@example.org;full@example.org";
  jobs[0]->body = ".a line with a dot\n.\nthe end\n";  // goes as it is: no dot-stuffing, no final dot
  ServerScript script{Say("220 hi"), Hear(), Say(kOffer)};
  HearWindow(script, {1}, kTaken);
  std::string second;
  for (int mail = 2; mail <= 9; ++mail)
    second += mail == 5 ? "250 2.1.0 ok\r\n550 5.1.1 no such user\r\n550 5.1.1 no such user\r\n"
                          "554 5.5.1 Error: no valid recipients\r\n"
                        : kTaken;
  HearWindow(script, {1, 1, 1, 2, 1, 1, 1, 1}, second);
  HearWindow(script, {1, 2, 1},
             "250 2.1.0 ok\r\n250 2.1.5 ok\r\n550 5.7.1 refused as spam\r\n"
             "250 2.1.0 ok\r\n250 2.1.5 ok\r\n452 4.2.2 mailbox full\r\n250 2.0.0 queued\r\n" +
                 kTaken);
  script.push_back(Hear());
  script.push_back(Say("221 bye"));
  ScriptedSmtpServer server(script);
  CSmtpConnections connections(Chunking().reuse);
  std::vector<DeliveryOutcome> outcomes;
  std::vector<std::size_t> windows;
  DeliverQueue(server.Port(), jobs, 0, jobs.size(), connections, Chunking(), outcomes, &windows);
  connections.CloseAll();
  const std::string heard = server.Finish();

  EXPECT_EQ(windows, (std::vector<std::size_t>{1, 11}));
  ASSERT_EQ(outcomes.size(), 12u);
  for (int mail = 1; mail <= 12; ++mail) {
    const DeliveryOutcome& outcome = outcomes[mail - 1];
    SCOPED_TRACE("mail " + std::to_string(mail));
    EXPECT_EQ(outcome.reusedConnection, mail > 1);
    EXPECT_EQ(outcome.header, HeaderOf(mail));
    const int rcpts = mail == 5 || mail == 11 ? 2 : 1;
    if (mail > 1) {
      EXPECT_EQ(Count(heard, Chunked(*jobs[mail - 1], mail, rcpts)), 1u);
    }
    if (mail == 5) {
      EXPECT_FALSE(outcome.sent);
      EXPECT_EQ(outcome.failedStep, DeliveryStep::Rcpt);
      EXPECT_EQ(outcome.failureClass, FailureClass::Permanent);
      EXPECT_EQ(outcome.reply, "554 5.5.1 Error: no valid recipients\r\n");
      EXPECT_EQ(outcome.detail, "every recipient was refused");
      EXPECT_EQ(outcome.refused.size(), 2u);
      continue;
    }
    ExpectBurstOutcome(outcome, mail);
  }
  EXPECT_EQ(Count(heard, "EHLO "), 1u);
  EXPECT_EQ(Count(heard, "DATA"), 0u);
  EXPECT_EQ(Count(heard, "RSET"), 0u);
  EXPECT_NE(heard.find("LAST\r\n" + HeaderOf(1) + ".a line with a dot\r\n.\r\nthe end\r\nMAIL From:"),
            std::string::npos);
  EXPECT_EQ(heard.substr(heard.size() - 6), "QUIT\r\n");
}

// Trouble in the middle of a window of five (mails 2 to 6): the mails the
// server answered stand; those it did not read go on a new connection
// (here a second server), none of them twice; a mail whose text went whole
// without an answer is unknown, never sent again.
TEST(Chunking, TroubleInAWindowSpoilsNoMail) {
  struct Row {
    const char* name;
    std::string replies;  // to the window of mails 2 to 6, then the server hangs up
    bool hangUp;
    std::vector<bool> sent;  // mails 2 .. 6 on the first connection
    std::vector<FailureClass> classes;
    DeliveryStep thirdStep;  // where mail 3 failed
  };
  using F = FailureClass;
  const Row rows[] = {
      {"GoodbyeToTheThirdMail", kTaken + "421 4.3.2 going down\r\n", true, {true, false}, {F::None, F::Transient},
       DeliveryStep::Mail},
      {"GoodbyeToTheThirdText", kTaken + "250 2.1.0 ok\r\n250 2.1.5 ok\r\n421 4.3.2 going down\r\n", true,
       {true, false}, {F::None, F::Transient}, DeliveryStep::Dot},
      {"NoAnswerAfterTheSecond", kTaken, true,
       {true, false, false, false, false}, {F::None, F::Unknown, F::Unknown, F::Unknown, F::Unknown},
       DeliveryStep::Dot},
      {"OneReplyTooMany", kTaken + kTaken + kTaken + kTaken + kTaken + "250 again\r\n", false,
       {true, true, true, true, false}, {F::None, F::None, F::None, F::None, F::Unknown}, DeliveryStep::None},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::unique_ptr<CMailJob>> jobs = Mails(6);
    ServerScript script{Say("220 hi"), Hear(), Say(kOffer)};
    HearWindow(script, {1}, kTaken);
    HearWindow(script, {1, 1, 1, 1, 1}, row.replies);
    script.push_back(row.hangUp ? HangUp() : Silence());
    ScriptedSmtpServer first(script);
    // The second takes whatever the first did not read.
    const std::size_t rest = 6 - 1 - row.sent.size();
    ServerScript again{Say("220 hi"), Hear(), Say(kOffer)};
    if (rest > 0) HearWindow(again, {1}, kTaken);
    if (rest > 1) HearWindow(again, std::vector<int>(rest - 1, 1), [&] {
        std::string replies;
        for (std::size_t i = 1; i < rest; ++i) replies += kTaken;
        return replies;
      }());
    again.push_back(Hear());
    again.push_back(Say("221 bye"));
    ScriptedSmtpServer second(again);

    CSmtpConnections connections(Chunking().reuse);
    std::vector<DeliveryOutcome> outcomes;
    DeliverQueue(first.Port(), jobs, 0, 1 + row.sent.size(), connections, Chunking(), outcomes);
    ASSERT_EQ(outcomes.size(), 1 + row.sent.size());
    if (rest > 0) DeliverQueue(second.Port(), jobs, outcomes.size(), jobs.size(), connections, Chunking(), outcomes);
    connections.CloseAll();
    const std::string heardFirst = first.Finish();
    const std::string heardSecond = second.Finish();

    ASSERT_EQ(outcomes.size(), 6u);
    EXPECT_TRUE(outcomes[0].sent);
    for (std::size_t i = 0; i < row.sent.size(); ++i) {
      SCOPED_TRACE("mail " + std::to_string(i + 2));
      EXPECT_EQ(outcomes[i + 1].sent, row.sent[i]);
      if (!row.sent[i]) {
        EXPECT_EQ(outcomes[i + 1].failureClass, row.classes[i]);
      }
    }
    if (!row.sent[1]) {
      EXPECT_EQ(outcomes[2].failedStep, row.thirdStep);
    }
    for (std::size_t i = 1 + row.sent.size(); i < 6; ++i) {
      SCOPED_TRACE("mail " + std::to_string(i + 1) + " on the new connection");
      EXPECT_TRUE(outcomes[i].sent);
      EXPECT_EQ(Count(heardSecond, "body of mail " + std::to_string(i + 1) + "\r\n"), 1u);
    }
    // Nothing the first server took or may have taken goes to the second.
    for (std::size_t i = 0; i <= row.sent.size(); ++i)
      EXPECT_EQ(Count(heardSecond, "body of mail " + std::to_string(i + 1) + "\r\n"), 0u);
    EXPECT_EQ(Count(heardFirst, "QUIT"), 0u);
  }
}

// MAIL_Done's bound passing while a window waits for its answers: the
// mails whose texts went are unknown (the server may hold them), the one
// that had not gone yet is cut off on its own delivery; nothing waits out
// the reply limit.
TEST(Chunking, CutOffInAWindow) {
  std::vector<std::unique_ptr<CMailJob>> jobs = Mails(5);
  ServerScript script{Say("220 hi"), Hear(), Say(kOffer)};
  HearWindow(script, {1}, kTaken);
  HearWindow(script, {1, 1, 1}, "");
  script.push_back(Silence());
  ScriptedSmtpServer server(script);
  platform::CutOff cutOff;
  SmtpTimings timings = kSessionTimings;
  timings.reply = std::chrono::milliseconds(60000);
  timings.cutOff = &cutOff;
  const SmtpOptions options = Chunking(3);
  CSmtpConnections connections(options.reuse);
  std::vector<DeliveryOutcome> outcomes;
  std::vector<CMailJob*> queued;
  for (auto& job : jobs) queued.push_back(job.get());
  DeliverJobsViaSmtp("127.0.0.1", server.Port(), std::span(queued).first(1), timings, options, &connections,
                     outcomes);
  ASSERT_EQ(outcomes.size(), 1u);
  // The bound runs out once the server holds mails 2 to 4, which wait for
  // their answers.
  std::thread stop([&] {
    WaitUntil([&] { return server.Transcript().find("body of mail 4\r\n") != std::string::npos; },
              std::chrono::milliseconds(20000));
    cutOff.Set(platform::CutOff::Clock::now());
  });
  for (std::size_t at = 1; at < jobs.size(); at = outcomes.size())
    DeliverJobsViaSmtp("127.0.0.1", server.Port(), std::span(queued).subspan(at), timings, options, &connections,
                       outcomes);
  stop.join();
  connections.CloseAll();
  const std::string heard = server.Finish();
  ASSERT_EQ(outcomes.size(), 5u);
  EXPECT_TRUE(outcomes[0].sent);
  for (int mail = 2; mail <= 4; ++mail) {
    SCOPED_TRACE("mail " + std::to_string(mail));
    EXPECT_FALSE(outcomes[mail - 1].sent);
    EXPECT_EQ(outcomes[mail - 1].failureClass, FailureClass::Unknown);
    EXPECT_EQ(Count(heard, "body of mail " + std::to_string(mail) + "\r\n"), 1u);
  }
  EXPECT_EQ(outcomes[1].detail, "cut off by MAIL_Done (shutdown_seconds ran out)");
  EXPECT_FALSE(outcomes[4].sent);
  EXPECT_EQ(outcomes[4].failureClass, FailureClass::Transient);
  EXPECT_NE(outcomes[4].detail.find("cut off by MAIL_Done"), std::string::npos) << outcomes[4].detail;
  EXPECT_EQ(Count(heard, "body of mail 5"), 0u);
}

// smtp_chunking = no: the DATA path, byte for byte as to a server that
// does not offer CHUNKING, each envelope behind the dot before it.
TEST(Chunking, TurnedOffGoesTheDotPathByteForByte) {
  const auto run = [](const std::string& offer, bool chunking) {
    std::vector<std::unique_ptr<CMailJob>> jobs = Mails(3);
    const std::string envelope = "250 ok\r\n250 ok\r\n354 go\r\n";
    ServerScript script{Say("220 hi"), Hear(), Say(offer), Hear(), Hear(), Hear(), Raw(envelope)};
    for (int mail = 1; mail <= 3; ++mail) {
      script.push_back(HearData());
      if (mail < 3)
        for (int line = 0; line < 3; ++line) script.push_back(Hear());
      script.push_back(Raw(mail < 3 ? "250 queued\r\n" + envelope : "250 queued\r\n"));
    }
    script.push_back(Hear());
    script.push_back(Say("221 bye"));
    ScriptedSmtpServer server(script);
    SmtpOptions options = Chunking();
    options.chunking.enabled = chunking;
    CSmtpConnections connections(options.reuse);
    std::vector<DeliveryOutcome> outcomes;
    DeliverQueue(server.Port(), jobs, 0, jobs.size(), connections, options, outcomes);
    connections.CloseAll();
    for (const DeliveryOutcome& outcome : outcomes) EXPECT_TRUE(outcome.sent);
    return server.Finish();
  };
  const std::string off = run(kOffer, false);
  EXPECT_EQ(off, run("250-scripted.test\r\n250-PIPELINING\r\n250 8BITMIME", true));
  EXPECT_EQ(Count(off, "BDAT"), 0u);
  EXPECT_EQ(Count(off, "\r\n.\r\nMAIL From: <host@example.org>\r\n"), 2u);
}

}  // namespace
}  // namespace zel::test
