// SPDX-License-Identifier: MIT
// smtp_reuse against real servers: a burst goes over few connections, and
// every mail keeps its own outcome, log line and dead letter, as if it had
// had a connection of its own; a server that hangs up between mails loses
// none and doubles none; the kept connection says QUIT when idle and when
// MAIL_Done stops, within its bound.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "library/system_transport.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/files_and_waiting.h"
#include "support/recording_transport.h"
#include "support/scripted_smtp_server.h"
#include "support/smtp_servers.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::LocalSmtpServer;
using test::ReadFile;

constexpr SmtpTimings kShort{std::chrono::milliseconds(5000), std::chrono::milliseconds(5000),
                             std::chrono::milliseconds(5000)};

class Reuse : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = LocalSmtpServer::SkipReason(LocalSmtpServer::kAiosmtpd); !why.empty())
      GTEST_SKIP() << why;
  }
  void Settings(const std::string& extra) {
    settings_.Write("log = " + log_.string() + "\ndead_letter_dir = " + dead_.string() +
                    "\nworker_wakeup = prompt\n" + extra);
  }
  std::vector<std::string> Lines(const std::string& event) const {
    std::vector<std::string> found;
    std::istringstream in(ReadFile(log_));
    for (std::string line; std::getline(in, line);)
      if (line.find("]: " + event + " ") != std::string::npos) found.push_back(line);
    return found;
  }
  static std::size_t Reused(const std::vector<std::string>& lines) {
    std::size_t n = 0;
    for (const std::string& line : lines) n += line.find(" conn=reused") != std::string::npos ? 1 : 0;
    return n;
  }
  std::vector<fs::path> DeadLetters() const {
    std::vector<fs::path> files;
    if (fs::is_directory(dead_))
      for (const auto& e : fs::directory_iterator(dead_)) files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
  }
  // The subjects of the stored mails, each with how often it came.
  static std::map<std::string, int> Subjects(const LocalSmtpServer& server) {
    std::map<std::string, int> subjects;
    for (const auto& mail : server.Mails()) {
      const std::size_t at = mail.content.find("\nSubject: ");
      subjects[mail.content.substr(at + 10, mail.content.find('\r', at + 1) - at - 10)]++;
    }
    return subjects;
  }

  test::ScratchFolder dir_{"reuse"};
  fs::path log_ = dir_ / "delivery.log";
  fs::path dead_ = dir_ / "dead";
  test::ScopedSettingsFile settings_{dir_ / "zelmail.conf", ""};
};

// 200 mails, at most 100 over one connection: two connections. The 50th
// mail's one recipient is refused (550), the 80th's MAIL gets 451, the
// 120th's text 554: each of them fails alone, with its own step, class and
// dead letter, and every other mail arrives once, byte for byte.
TEST_F(Reuse, BurstOverTwoConnectionsEachMailItsOwnOutcome) {
  Settings("smtp_reuse = yes\n");
  LocalSmtpServer server(LocalSmtpServer::kAiosmtpd, "127.0.0.1", 0, "refused-50", "",
                         {"--fail-mail", "held-80", "--fail-dot", "bad-120"});
  ASSERT_TRUE(server.Running());
  CSystemTransport transport(kShort);
  {
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", server.Port()), 1);
    for (int i = 1; i <= 200; ++i) {
      const std::string n = std::to_string(i);
      const std::string to = i == 50 ? "refused-50@example.org" : "ann" + n + "@example.org";
      const std::string from = i == 80 ? "held-80@example.org" : i == 120 ? "bad-120@example.org" : "host@example.org";
      library.QueueMail(to.c_str(), from.c_str(), ("mail " + n).c_str(), ("body " + n + "\n.dot\n").c_str());
    }
    library.StopMailer(true);
  }
  ASSERT_TRUE(server.WaitForMails(197));
  const auto subjects = Subjects(server);
  EXPECT_EQ(subjects.size(), 197u);
  for (int i = 1; i <= 200; ++i) {
    const bool failing = i == 50 || i == 80 || i == 120;
    EXPECT_EQ(subjects.count("mail " + std::to_string(i)), failing ? 0u : 1u) << i;
  }
  for (const auto& mail : server.Mails()) {
    const std::string n = mail.recipients.at(0).substr(3, mail.recipients.at(0).find('@') - 3);
    EXPECT_NE(mail.content.find("\r\nSubject: mail " + n + "\r\n"), std::string::npos) << mail.content;
    EXPECT_EQ(mail.content.substr(mail.content.find("\r\n\r\n") + 4), "body " + n + "\r\n.dot\r\n");
  }
  EXPECT_EQ(server.Connections(), 2u);
  EXPECT_TRUE(test::WaitUntil([&] { return server.ClosedConnections() == 2; }, std::chrono::seconds(10)))
      << "both said QUIT";

  const auto sent = Lines("sent"), failed = Lines("failed");
  EXPECT_EQ(sent.size(), 197u);
  ASSERT_EQ(failed.size(), 3u);
  EXPECT_NE(failed[0].find("to=<refused-50@example.org> step=DATA"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("class=permanent"), std::string::npos) << failed[0];
  EXPECT_NE(failed[1].find("from=<held-80@example.org>"), std::string::npos) << failed[1];
  EXPECT_NE(failed[1].find("step=MAIL reply=\"451 4.3.0"), std::string::npos) << failed[1];
  EXPECT_NE(failed[1].find("class=transient"), std::string::npos) << failed[1];
  EXPECT_NE(failed[2].find("from=<bad-120@example.org>"), std::string::npos) << failed[2];
  EXPECT_NE(failed[2].find("step=dot reply=\"554 5.6.0"), std::string::npos) << failed[2];
  EXPECT_NE(failed[2].find("class=permanent"), std::string::npos) << failed[2];
  EXPECT_EQ(Reused(sent) + Reused(failed), 198u) << "all but the first mail of each connection";
  const auto dead = DeadLetters();
  ASSERT_EQ(dead.size(), 3u);
  std::set<std::string> deadSubjects;
  for (const fs::path& file : dead) {
    const std::string kept = ReadFile(file);
    const std::size_t at = kept.find("\r\nSubject: ");
    deadSubjects.insert(kept.substr(at + 11, kept.find('\r', at + 2) - at - 11));
  }
  EXPECT_EQ(deadSubjects, (std::set<std::string>{"mail 50", "mail 80", "mail 120"}));
}

// A server that hangs up after every third mail: the next mail goes on a
// new connection, and nothing is lost or doubled.
TEST_F(Reuse, ServerThatHangsUpBetweenMails) {
  Settings("smtp_reuse = yes\n");
  LocalSmtpServer server(LocalSmtpServer::kAiosmtpd, "127.0.0.1", 0, "", "", {"--close-every", "3"});
  ASSERT_TRUE(server.Running());
  CSystemTransport transport(kShort);
  {
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", server.Port()), 1);
    for (int i = 1; i <= 10; ++i)
      library.QueueMail("ann@example.org", "host@example.org", ("mail " + std::to_string(i)).c_str(), "text\n");
    library.StopMailer(true);
  }
  ASSERT_TRUE(server.WaitForMails(10));
  const auto subjects = Subjects(server);
  EXPECT_EQ(subjects.size(), 10u);
  for (const auto& [subject, count] : subjects) EXPECT_EQ(count, 1) << subject;
  EXPECT_EQ(server.Connections(), 4u);
  EXPECT_EQ(Lines("sent").size(), 10u);
  EXPECT_TRUE(Lines("failed").empty());
  EXPECT_TRUE(DeadLetters().empty());
}

// The kept connection says QUIT once no mail came for smtp_reuse_idle, and
// the next mail opens another. Without smtp_reuse every mail has its own.
TEST_F(Reuse, IdleConnectionQuitsAndReuseIsOptIn) {
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "smtp_reuse = yes" : "no smtp_reuse");
    fs::remove(log_);
    Settings(reuse ? "smtp_reuse = yes\nsmtp_reuse_idle = 1s\n" : "");
    LocalSmtpServer server(LocalSmtpServer::kAiosmtpd);
    ASSERT_TRUE(server.Running());
    CSystemTransport transport(kShort);
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", server.Port()), 1);
    library.QueueMail("ann@example.org", "host@example.org", "first", "text\n");
    library.QueueMail("ann@example.org", "host@example.org", "second", "text\n");
    ASSERT_TRUE(server.WaitForMails(2));
    ASSERT_TRUE(test::WaitUntil([&] { return server.ClosedConnections() == server.Connections(); },
                                std::chrono::seconds(20)));
    EXPECT_EQ(server.Connections(), reuse ? 1u : 2u);
    library.QueueMail("ann@example.org", "host@example.org", "third", "text\n");
    ASSERT_TRUE(server.WaitForMails(3));
    library.StopMailer(true);
    EXPECT_EQ(server.Connections(), reuse ? 2u : 3u);
    EXPECT_EQ(Reused(Lines("sent")), reuse ? 1u : 0u);
  }
}

// MAIL_Done while the kept connection's server stalls on the next mail:
// the drain's bound holds (the mail is cut off at its step), and the rest
// are dropped.
TEST_F(Reuse, MailDoneKeepsItsBoundOnAKeptConnection) {
  Settings("smtp_reuse = yes\nshutdown_seconds = 1\n");
  using namespace test;
  ScriptedSmtpServer server({Say("220 scripted"), Hear(), Say("250 hello"), Hear(), Say("250 ok"), Hear(),
                             Say("250 ok"), Hear(), Say("354 go"), HearData(), Say("250 queued"), Hear(),
                             Stall()});
  const SmtpTimings patient{std::chrono::milliseconds(60000), std::chrono::milliseconds(60000),
                            std::chrono::milliseconds(60000)};
  CSystemTransport transport(patient);
  test::TestLibrary library(transport);
  ASSERT_EQ(library.StartMailer(0), 1);
  ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", server.Port()), 1);
  for (int i = 0; i < 3; ++i) library.QueueMail("ann@example.org", "host@example.org", "stalled", "text\n");
  ASSERT_TRUE(test::WaitUntil([&] { return Lines("sent").size() == 1; }, std::chrono::seconds(20)));
  const auto start = std::chrono::steady_clock::now();
  library.StopMailer(true);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15)) << "not the 60 s of a reply";
  const auto failed = Lines("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" conn=reused"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find("cut off by MAIL_Done"), std::string::npos) << failed[0];
  EXPECT_EQ(Lines("dropped").size(), 1u);
  server.Finish();
}

// STARTTLS and a login once per connection: with smtp_reuse a burst of 20
// goes over one connection, each mail inside the TLS session that was
// checked and signed in at its start. Without it each mail has its own
// connection, and each after the first resumes the TLS session of the one
// before (the server says so), after the same checks.
TEST_F(Reuse, StartTlsAndAuthBursts) {
  const std::string cert = (dir_ / "server.pem").string(), key = (dir_ / "server.key").string();
  test::ChildProcess openssl = test::ChildProcess::Program(
      "/usr/bin/openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                           "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(openssl.Wait(), 0);
  for (const bool reuse : {true, false}) {
    SCOPED_TRACE(reuse ? "smtp_reuse = yes" : "no smtp_reuse");
    fs::remove(log_);
    Settings(std::string(reuse ? "smtp_reuse = yes\n" : "") + "smtp_security = starttls\nsmtp_ca_file = " + cert +
             "\nsmtp_user = ann@example.org\nsmtp_password = s3cret\n");
    fs::permissions(dir_ / "zelmail.conf", fs::perms::owner_read | fs::perms::owner_write,
                    fs::perm_options::replace);
    LocalSmtpServer server(LocalSmtpServer::kAiosmtpd, "127.0.0.1", 0, "", "",
                           {"--tls-cert", cert, "--tls-key", key, "--require-starttls", "--auth",
                            "ann@example.org:s3cret"});
    ASSERT_TRUE(server.Running());
    CSystemTransport transport(kShort);
    {
      test::TestLibrary library(transport);
      ASSERT_EQ(library.StartMailer(0), 1);
      ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", server.Port()), 1);
      for (int i = 1; i <= 20; ++i)
        library.QueueMail("bob@example.org", "host@example.org", ("mail " + std::to_string(i)).c_str(), "text\n");
      library.StopMailer(true);
    }
    ASSERT_TRUE(server.WaitForMails(20)) << ReadFile(log_);
    EXPECT_EQ(Subjects(server).size(), 20u);
    EXPECT_EQ(server.Connections(), reuse ? 1u : 20u);
    const auto sent = Lines("sent");
    ASSERT_EQ(sent.size(), 20u);
    EXPECT_EQ(Reused(sent), reuse ? 19u : 0u);
    for (const std::string& line : sent) {
      EXPECT_NE(line.find(" security=\"starttls TLSv1."), std::string::npos) << line;
      EXPECT_NE(line.find(" auth=PLAIN"), std::string::npos) << line;
    }
    if (!reuse) {
      const auto mails = server.Mails();
      EXPECT_FALSE(mails.front().tlsResumed);
      for (std::size_t i = 1; i < mails.size(); ++i) EXPECT_TRUE(mails[i].tlsResumed) << i;
    }
  }
}

}  // namespace
}  // namespace zel
