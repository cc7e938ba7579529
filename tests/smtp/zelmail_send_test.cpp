// SPDX-License-Identifier: MIT
// zelmail-send tells its user how the mail went: its exit code follows the
// outcome the library logged, against real servers where they can fail a
// step and the scripted one where they cannot; its command line follows
// the usual conventions; --resend delivers kept mails again.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "support/child_process.h"
#include "support/earlier_records.h"
#include "support/files_and_waiting.h"
#include "support/loopback_socket.h"
#include "support/scripted_smtp_server.h"
#include "support/smtp_servers.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::LocalSmtpServer;
using test::ReadFile;

constexpr const char* kTool = ZELMAIL_BUILD_DIR "/tools/zelmail-send";

class ZelmailSendTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = LocalSmtpServer::SkipReason(LocalSmtpServer::kAiosmtpd); !why.empty())
      GTEST_SKIP() << why;
    body_ = (dir_ / "body.txt").string();
    std::ofstream(body_, std::ios::binary) << "line\n.\n";
  }

  // Runs the tool with `environment` ("NAME=value") added to the test's;
  // with `stderrText`, what it wrote there.
  int Run(const std::vector<std::string>& args, const std::vector<std::string>& environment = {},
          std::string* stderrText = nullptr) {
    const std::string errors = (dir_ / "stderr.txt").string();
    std::vector<std::string> all;
    if (stderrText != nullptr) all = {"-c", "exec \"$@\" 2>\"$0\"", errors, "/usr/bin/env"};
    all.insert(all.end(), environment.begin(), environment.end());
    all.push_back(kTool);
    all.insert(all.end(), {"--library", ZELMAIL_LIBRARY_PATH});
    all.insert(all.end(), args.begin(), args.end());
    const int code =
        test::ChildProcess::Program(stderrText != nullptr ? "/bin/sh" : "/usr/bin/env", all).Wait(120000);
    if (stderrText != nullptr) *stderrText = ReadFile(errors);
    return code;
  }
  std::vector<std::string> Mail(unsigned port, const std::string& to, const std::string& subject = "tool") {
    return {"--server", "127.0.0.1", "--port", std::to_string(port), "--from", "me@example.org",
            "--to", to, "--subject", subject, "--body", body_};
  }

  test::ScratchFolder dir_{"send"};
  std::string body_;
};

TEST_F(ZelmailSendTool, ExitsAsTheOutcomeSays) {
  LocalSmtpServer server(LocalSmtpServer::kAiosmtpd, "127.0.0.1", 0, "refused");
  ASSERT_TRUE(server.Running());
  EXPECT_EQ(Run(Mail(server.Port(), "you@example.org")), 0);
  EXPECT_EQ(Run(Mail(server.Port(), "you@example.org;refused@example.org")), 67) << "one of two refused";
  EXPECT_EQ(Run(Mail(server.Port(), "refused@example.org")), 67) << "the only recipient refused";
  ASSERT_TRUE(server.WaitForMails(2));
  EXPECT_EQ(server.Mails()[1].recipients, std::vector<std::string>{"you@example.org"});

  unsigned closed = 0;
  test::loopback::Close(test::loopback::Bind(&closed));
  EXPECT_EQ(Run(Mail(closed, "you@example.org")), 75) << "no server: try again later";

  using test::AcceptingScript;
  using test::AnswerAt;
  using test::Say;
  struct Scripted {
    const char* name;
    test::ServerScript script;
    int exit;
  };
  const Scripted cases[] = {
      {"greeting 554", {Say("554 5.3.2 not now")}, 69},
      {"greeting 421", {Say("421 4.3.2 busy"), test::HangUp()}, 75},
      {"MAIL 553", AnswerAt(AcceptingScript(1), 2, {Say("553 5.1.8 sender refused")}, false), 69},
      {"RCPT 450", AnswerAt(AcceptingScript(1), 3, {Say("450 4.2.1 mailbox busy")}, false), 75},
      {"DATA 554", AnswerAt(AcceptingScript(1), 4, {Say("554 5.5.1 no thanks"), test::Hear(), Say("221 bye")}, true),
       69},
      {"452 after the dot", AnswerAt(AcceptingScript(1), 5, {Say("452 4.3.1 insufficient storage")}, false), 75},
      {"hang-up after the dot", AnswerAt(AcceptingScript(1), 5, {test::HangUp()}, true), 75},
  };
  for (const Scripted& c : cases) {
    test::ScriptedSmtpServer scripted(c.script);
    EXPECT_EQ(Run(Mail(scripted.Port(), "you@example.org")), c.exit) << c.name;
    scripted.Finish();
  }
  // MAPI sends as the MAPI library's sender: no --from needed.
  EXPECT_EQ(Run({"--mapi", "/nonexistent/mapi.so", "--to", "you@example.org", "--body", body_}), 69);

  // With STARTTLS asked for, a server that hangs up instead of answering it
  // is worth another try, where one that does not offer it is not.
  const test::ScopedSettingsFile settings(dir_ / "starttls.conf", "smtp_security = starttls\n");
  const std::string config = "ZELMAIL_CONFIG=" + settings.Path().string();
  const Scripted secured[] = {
      {"hang-up at STARTTLS", {Say("220 hi"), test::Hear(), Say("250-scripted.test\r\n250 STARTTLS"), test::Hear(),
                               test::HangUp()}, 75},
      {"STARTTLS not offered", {Say("220 hi"), test::Hear(), Say("250 scripted.test")}, 69},
  };
  for (const Scripted& c : secured) {
    test::ScriptedSmtpServer scripted(c.script);
    EXPECT_EQ(Run(Mail(scripted.Port(), "you@example.org"), {config}), c.exit) << c.name;
    scripted.Finish();
  }
}

// The usual mistakes name what to change, on the screen as in the log, and
// a server that speaks TLS where a greeting should be is known at once, for
// good: no later try would help.
TEST_F(ZelmailSendTool, UsualMistakesShowWhatToChange) {
  using test::Say;
  const std::string log = (dir_ / "hints.log").string();
  const test::ScopedSettingsFile settings(dir_ / "hints.conf", "log = " + log + "\n");
  const std::string config = "ZELMAIL_CONFIG=" + settings.Path().string();
  struct Case {
    const char* name;
    test::ServerScript script;
    std::string hint;
  };
  const Case cases[] = {
      {"a TLS record for a greeting", {test::Raw(std::string("\x15\x03\x03\x00\x02\x02\x32", 7))},
       "hint=\"the server speaks TLS from its first byte (as on port 465): set smtp_security = tls\""},
      {"530 STARTTLS first",
       test::AnswerAt(test::AcceptingScript(1), 2, {Say("530 5.7.0 Must issue a STARTTLS command first")}, false),
       "hint=\"the server takes mail only after STARTTLS: set smtp_security = starttls\""},
  };
  for (const Case& c : cases) {
    test::ScriptedSmtpServer scripted(c.script);
    std::string errors;
    EXPECT_EQ(Run(Mail(scripted.Port(), "you@example.org"), {config}, &errors), 69) << c.name << "\n" << errors;
    scripted.Finish();
    EXPECT_NE(errors.find(c.hint), std::string::npos) << c.name << ": on the screen\n" << errors;
    EXPECT_NE(ReadFile(log).find(c.hint), std::string::npos) << c.name << ": in the log\n" << ReadFile(log);
  }
}

// The exit code comes from the library's outcome channel, so it follows
// the outcome wherever ZELMAIL_LOG or the settings file sends the log: a
// file of the user's (with earlier lines of others in it), syslog,
// nowhere. The log gets the library's lines, and stderr shows each
// outcome once: the log's own lines where the log goes there, else the
// tool's short ones.
TEST_F(ZelmailSendTool, ExitsAsTheOutcomeSaysWhateverTheLogTarget) {
  LocalSmtpServer server(LocalSmtpServer::kAiosmtpd, "127.0.0.1", 0, "refused");
  ASSERT_TRUE(server.Running());
  unsigned closed = 0;
  test::loopback::Close(test::loopback::Bind(&closed));
  const std::string mine = (dir_ / "mine.log").string();
  const std::string admin = (dir_ / "admin.log").string();
  std::ofstream(mine) << "2026-12-24T05:30:00.000Z zelmail[1]: sent mail=1 an earlier line of someone else's\n";
  struct Target {
    const char* name;
    std::string variable;  // ZELMAIL_LOG's value; empty: not set
    std::string settings;  // the settings file's lines
    std::string file;      // the log file the lines go to, if any
    bool logOnStderr;
  };
  const Target targets[] = {
      {"ZELMAIL_LOG file", mine, "", mine, false},
      {"log = file", "", "log = " + admin + "\n", admin, false},
      {"log = stderr", "", "log = stderr\n", "", true},
      {"ZELMAIL_LOG over log =", "syslog", "log = stderr\n", "", false},
      {"debug", "debug", "", "", false},
      {"stderr", "stderr", "", "", true},
      {"no log", "", "", "", false},
  };
  int n = 0;
  for (const Target& t : targets) {
    const std::string good = (dir_ / ("good" + std::to_string(++n) + ".conf")).string();
    const std::string bad = (dir_ / ("bad" + std::to_string(n) + ".conf")).string();
    std::ofstream(good) << t.settings;
    std::ofstream(bad) << t.settings << "smtp_security = start_tls\n";
    std::vector<std::string> environment = {"ZELMAIL_CONFIG=" + good};
    if (!t.variable.empty()) environment.push_back("ZELMAIL_LOG=" + t.variable);
    std::vector<std::string> refusedSettings = environment;
    refusedSettings[0] = "ZELMAIL_CONFIG=" + bad;
    const std::string typo = (dir_ / ("typo" + std::to_string(n) + ".conf")).string();
    std::ofstream(typo) << t.settings << "spool_dri = /var/spool/zelmail\n";
    std::vector<std::string> typoSettings = environment;
    typoSettings[0] = "ZELMAIL_CONFIG=" + typo;
    struct Row {
      std::vector<std::string> mail;
      const std::vector<std::string>* environment;
      int exit;
      std::string shown;  // the tool's line on stderr
    };
    const Row rows[] = {
        {Mail(server.Port(), "refused@example.org"), &environment, 67,
         "zelmail-send: refused step=RCPT rcpt=<refused@example.org> reply=\"550"},
        {Mail(server.Port(), "you@example.org"), &environment, 0, "zelmail-send: sent to=<you@example.org>\n"},
        {Mail(closed, "you@example.org"), &environment, 75,
         "zelmail-send: failed to=<you@example.org> step=connect reply=\"Unable to connect to server\" "
         "class=transient why=\"127.0.0.1:" + std::to_string(closed) + ": "},
        {Mail(server.Port(), "you@example.org"), &refusedSettings, 78,
         "zelmail-send: failed to=<you@example.org> step=settings reply=\""},
        {Mail(server.Port(), "you@example.org"), &typoSettings, 0, "zelmail-send: sent to=<you@example.org>\n"},
    };
    for (const Row& row : rows) {
      std::string errors;
      EXPECT_EQ(Run(row.mail, *row.environment, &errors), row.exit) << t.name << "\n" << errors;
      // What was wrong with the settings shows on the screen wherever the log goes.
      if (row.environment != &environment) {
        EXPECT_NE(errors.find(row.environment == &typoSettings ? "(did you mean spool_dir?)"
                                                               : "smtp_security needs none, starttls or tls"),
                  std::string::npos)
            << t.name << "\n" << errors;
      }
      if (t.logOnStderr) {
        EXPECT_NE(errors.find(" mode=smtp "), std::string::npos) << t.name << ": the log's lines\n" << errors;
        EXPECT_EQ(errors.find("zelmail-send:"), std::string::npos) << t.name << ": shown twice\n" << errors;
      } else {
        EXPECT_NE(errors.find(row.shown), std::string::npos) << t.name << "\n" << errors;
        EXPECT_EQ(errors.find(" mode=smtp "), std::string::npos) << t.name << ": the log on stderr\n" << errors;
      }
    }
    if (t.file.empty()) continue;
    const std::string text = ReadFile(t.file);
    EXPECT_NE(text.find("refused mode=smtp"), std::string::npos) << t.name << "\n" << text;
    EXPECT_NE(text.find(" sent mode=smtp"), std::string::npos) << t.name << "\n" << text;
    EXPECT_NE(text.find(" failed mode=smtp server=127.0.0.1:" + std::to_string(closed)), std::string::npos)
        << t.name << "\n" << text;
    EXPECT_NE(text.find(" settings file=" + bad + " refused="), std::string::npos) << t.name << "\n" << text;
  }
}

TEST_F(ZelmailSendTool, FollowsCommandLineConventions) {
  LocalSmtpServer server(LocalSmtpServer::kAiosmtpd);
  ASSERT_TRUE(server.Running());
  const std::string port = std::to_string(server.Port());
  const std::vector<std::vector<std::string>> usage = {
      {"--server", "127.0.0.1", "--from", "me@example.org", "--to", "you@example.org", "--subjet", "typo"},
      {"--server", "127.0.0.1", "--from", "me@example.org", "--to"},
      {"--server", "127.0.0.1", "--to", "you@example.org"},  // no --from
      {"--server", "127.0.0.1", "--from", "me@example.org", "--to", "you@example.org", "--port", "25x"},
      {"--server", "127.0.0.1", "--from", "me@example.org", "--to", "you@example.org", "--port", "65536"},
      {"--server", "127.0.0.1", "--from", "me@example.org", "--to", "you@example.org", "stray"},
      {"--server", "127.0.0.1", "--service=yes", "--from", "me@example.org", "--to", "you@example.org"},
      {"--server", "127.0.0.1", "--resend", dir_.Path().string(), "--to", "you@example.org"},
  };
  for (const auto& args : usage) EXPECT_EQ(Run(args), 64) << ::testing::PrintToString(args);
  EXPECT_EQ(Run({"--version"}), 0);
  EXPECT_EQ(Run({"--help"}), 0);
  EXPECT_EQ(Run({"--library", "/nonexistent/libZELMail.so.1", "--server", "127.0.0.1", "--from", "",
                 "--to", "you@example.org", "--body", body_}),
            69);
  EXPECT_EQ(server.Count(), 0u);

  // The null sender, asked for.
  EXPECT_EQ(Run({"--server=127.0.0.1", "--port=" + port, "--from", "", "--to", "you@example.org", "--body", body_}), 0);
  ASSERT_TRUE(server.WaitForMails(1));
  EXPECT_EQ(server.Mails()[0].sender, "<>") << "aiosmtpd shows the null sender as <>";
}

// Every --to adds recipients, and a list splits at "," as at ";", but not
// inside a display name: none is dropped and none is cut in two.
TEST_F(ZelmailSendTool, AddsUpRecipientsFromEveryToAndEveryList) {
  LocalSmtpServer server(LocalSmtpServer::kAiosmtpd);
  ASSERT_TRUE(server.Running());
  struct Case {
    std::vector<std::string> to;  // one --to each
    std::vector<std::string> envelope;
    std::string header;  // the To line's value
  };
  const Case cases[] = {
      {{"b@example.org", "c@example.org"}, {"b@example.org", "c@example.org"}, "<b@example.org>,<c@example.org>"},
      {{"Ann <ann@example.org>, bob@example.org"}, {"ann@example.org", "bob@example.org"},
       "Ann <ann@example.org>,<bob@example.org>"},
      {{"a@example.org,,b@example.org;", " c@example.org "}, {"a@example.org", "b@example.org", "c@example.org"},
       "<a@example.org>,<b@example.org>,<c@example.org>"},
      {{"Doe, John <john@example.org>, \"Roe, Jane\" <jane@example.org>"}, {"john@example.org", "jane@example.org"},
       "\"Doe, John\" <john@example.org>,\"Roe, Jane\" <jane@example.org>"},
      {{"root, admin"}, {"root", "admin"}, "<root>,<admin>"},
  };
  std::size_t sent = 0;
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--server", "127.0.0.1", "--port", std::to_string(server.Port()),
                                     "--from", "me@example.org", "--body", body_};
    for (const std::string& to : c.to) args.insert(args.end(), {"--to", to});
    ASSERT_EQ(Run(args), 0) << c.to[0];
    ASSERT_TRUE(server.WaitForMails(++sent));
    const auto mail = server.Mails().back();
    EXPECT_EQ(mail.recipients, c.envelope) << c.to[0];
    EXPECT_NE(mail.content.find("\r\nTo: " + c.header + "\r\n"), std::string::npos) << mail.content;
  }
  EXPECT_EQ(Run({"--server", "127.0.0.1", "--from", "me@example.org", "--to", " ,; ", "--body", body_}), 64)
      << "a list of no recipient";

  // A sender with a name: the envelope takes the address, From: the whole.
  ASSERT_EQ(Run({"--server", "127.0.0.1", "--port", std::to_string(server.Port()), "--from",
                 "Ann Example <ann@example.org>", "--to", "b@example.org", "--body", body_}),
            0);
  ASSERT_TRUE(server.WaitForMails(++sent));
  const auto named = server.Mails().back();
  EXPECT_EQ(named.sender, "ann@example.org");
  EXPECT_NE(named.content.find("From: Ann Example <ann@example.org>\r\n"), std::string::npos) << named.content;
}

// Four kept mails; the server refuses one recipient of them, so one mail
// stays whole and one stays for its refused recipient alone. The fourth,
// with an encoded subject and a quoted-printable body, goes out again as
// it was kept.
TEST_F(ZelmailSendTool, ResendDeliversKeptMailsAndKeepsWhatFailsAgain) {
  const fs::path dead = dir_ / "dead";
  std::ofstream(dir_ / "zelmail.conf") << "dead_letter_dir = " << dead.string() << "\n";
  const std::string config = "ZELMAIL_CONFIG=" + (dir_ / "zelmail.conf").string();
  unsigned closed = 0;
  test::loopback::Close(test::loopback::Bind(&closed));
  ASSERT_EQ(Run(Mail(closed, "Ann <ann@example.org>", "first"), {config}), 75);
  ASSERT_EQ(Run(Mail(closed, "bob@example.org", "second"), {config}), 75);
  ASSERT_EQ(Run(Mail(closed, "cy@example.org;bob@example.org", "third"), {config}), 75);
  const std::string encodedSubject = "fourth: Gr\xc3\xbc\xc3\x9f" "e aus K\xc3\xb6ln, " + std::string(80, 'x');
  std::ofstream(dir_ / "long.txt", std::ios::binary) << std::string(1500, 'L') << "\xe4\n";
  std::vector<std::string> fourth = Mail(closed, "dan@example.org", encodedSubject);
  fourth.back() = (dir_ / "long.txt").string();
  ASSERT_EQ(Run(fourth, {config}), 75);
  std::vector<fs::path> kept;
  for (const auto& entry : fs::directory_iterator(dead)) kept.push_back(entry.path());
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(kept.size(), 4u);
  const std::string fourthKept = ReadFile(kept[3]);

  LocalSmtpServer server(LocalSmtpServer::kAiosmtpd, "127.0.0.1", 0, "bob");
  ASSERT_TRUE(server.Running());
  EXPECT_EQ(Run({"--server", "127.0.0.1", "--port", std::to_string(server.Port()), "--resend", dead.string()}), 67);
  ASSERT_TRUE(server.WaitForMails(3));
  const auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 3u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"ann@example.org"});
  EXPECT_NE(mails[0].content.find("\r\nTo: Ann <ann@example.org>\r\n"), std::string::npos) << mails[0].content;
  EXPECT_NE(mails[0].content.find("\r\nSubject: first\r\n"), std::string::npos) << mails[0].content;
  EXPECT_EQ(mails[0].content.substr(mails[0].content.find("\r\n\r\n")), "\r\n\r\nline\r\n.\r\n");
  EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"cy@example.org"});
  // The Subject field, folds and all, and the body from the kept file.
  const auto subjectField = [](const std::string& text) {
    const std::size_t at = text.find("\r\nSubject: ");
    return at == std::string::npos ? std::string() : text.substr(at, text.find("\r\nX-Mailer: ") - at);
  };
  EXPECT_NE(subjectField(fourthKept).find("\r\n =?utf-8?"), std::string::npos) << fourthKept;
  EXPECT_EQ(subjectField(mails[2].content), subjectField(fourthKept));
  EXPECT_NE(mails[2].content.find("\r\nContent-Transfer-Encoding: quoted-printable\r\n"), std::string::npos);
  EXPECT_EQ(mails[2].content.substr(mails[2].content.find("\r\n\r\n")),
            fourthKept.substr(fourthKept.find("\r\n\r\n")));

  EXPECT_FALSE(fs::exists(kept[0])) << "delivered, removed";
  EXPECT_FALSE(fs::exists(kept[3])) << "delivered, removed";
  // What is still due, and every failure the mail met, the earlier first.
  const std::string second = ReadFile(kept[1]);
  EXPECT_EQ(second.rfind("X-ZELMail-Record: 1\r\nX-ZELMail-Envelope-From: <me@example.org>\r\nX-ZELMail-Envelope-To: <bob@example.org>\r\n"
                         "X-ZELMail-Failure: step=connect reply=\"Unable to connect to server\" class=transient\r\n"
                         "X-ZELMail-Failure: step=RCPT rcpt=<bob@example.org> reply=\"550 5.1.1",
                         0),
            0u) << second;
  const std::string third = ReadFile(kept[2]);
  EXPECT_EQ(third.rfind("X-ZELMail-Record: 1\r\nX-ZELMail-Envelope-From: <me@example.org>\r\nX-ZELMail-Envelope-To: <bob@example.org>\r\n"
                        "X-ZELMail-Failure: step=connect reply=\"Unable to connect to server\" class=transient\r\n"
                        "X-ZELMail-Failure: step=RCPT rcpt=<bob@example.org> reply=\"550 5.1.1",
                        0),
            0u) << "only the refused recipient stays:\n" << third;
  EXPECT_NE(third.find("\r\nSubject: third\r\n"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(kept[2].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::size_t left = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dead)) ++left;
  EXPECT_EQ(left, 2u) << "no temporary files left";
}

// A kept mail as the library writes one.
std::string KeptText(const std::string& from, const std::string& body) {
  return "X-ZELMail-Envelope-From: <" + from + ">\r\nX-ZELMail-Envelope-To: <you@example.org>\r\n"
         "X-ZELMail-Failure: step=connect reply=\"Unable to connect to server\" class=transient\r\n"
         "From: " + from + "\r\nTo: <you@example.org>\r\nSubject: kept\r\n\r\n" + body;
}

void WriteKept(const fs::path& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// --resend removes a file only when that very mail was delivered (or kept
// anew), as the outcome channel says under the mail's number: a sender
// holding " kept=" cannot pass for a kept copy, a NUL byte refuses its
// file, and what it did not read stays as it was.
TEST_F(ZelmailSendTool, ResendNeverLosesAMail) {
  unsigned closed = 0;
  test::loopback::Close(test::loopback::Bind(&closed));
  const fs::path dead = dir_ / "dead";
  fs::create_directory(dead);
  fs::permissions(dead, fs::perms::owner_all);
  const std::string tricky = KeptText("a kept=/tmp/x b@example.org", "body\r\n");
  const std::string nul = KeptText("me@example.org", std::string("half\0the rest\r\n", 16));
  WriteKept(dead / "a.eml", tricky);
  WriteKept(dead / "b.eml", nul);
  std::string errors;
  EXPECT_EQ(Run({"--server", "127.0.0.1", "--port", std::to_string(closed), "--resend", dead.string()}, {}, &errors),
            75);
  EXPECT_NE(errors.find(" failed mode=smtp server=127.0.0.1:"), std::string::npos) << "the log on stderr:\n" << errors;
  EXPECT_EQ(errors.find("zelmail-send: failed "), std::string::npos) << "shown twice:\n" << errors;
  const std::string again = ReadFile(dead / "a.eml");
  EXPECT_NE(again.find("X-ZELMail-Envelope-From: <a kept=/tmp/x b@example.org>\r\n"), std::string::npos) << again;
  EXPECT_NE(again.find("step=connect"), std::string::npos) << "failed again, kept with its new failure:\n" << again;
  EXPECT_EQ(ReadFile(dead / "b.eml"), nul) << "a NUL byte: left as it is";

  // With a dead-letter folder the library keeps the mail anew; the file
  // resent gives way to that copy, which is there. The settings file's
  // log gets the run's lines, and stderr the outcome.
  const fs::path anew = dir_ / "anew";
  const std::string admin = (dir_ / "admin.log").string();
  const test::ScopedSettingsFile settings(dir_ / "anew.conf",
                                          "dead_letter_dir = " + anew.string() + "\nlog = " + admin + "\n");
  const std::string config = "ZELMAIL_CONFIG=" + settings.Path().string();
  fs::remove(dead / "b.eml");
  EXPECT_EQ(Run({"--server", "127.0.0.1", "--port", std::to_string(closed), "--resend", (dead / "a.eml").string()},
                {config}, &errors),
            75);
  const std::string logged = ReadFile(admin);
  EXPECT_NE(logged.find(" failed mode=smtp server=127.0.0.1:" + std::to_string(closed) +
                        " from=\"<a kept=/tmp/x b@example.org>\" to=<you@example.org> step=connect "),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find(" resent=" + (dead / "a.eml").string()), std::string::npos) << logged;
  EXPECT_NE(errors.find("zelmail-send: failed to=<you@example.org> step=connect reply=\"Unable to connect to server\" "
                        "class=transient resent="),
            std::string::npos)
      << errors;
  EXPECT_EQ(errors.find(" mode=smtp "), std::string::npos) << "the log on stderr:\n" << errors;
  EXPECT_FALSE(fs::exists(dead / "a.eml"));
  ASSERT_EQ(std::distance(fs::directory_iterator(anew), fs::directory_iterator()), 1);
  EXPECT_NE(ReadFile(fs::directory_iterator(anew)->path()).find("<a kept=/tmp/x b@example.org>"), std::string::npos);
}

// Folders and files another user could have set up: each is refused
// before a byte of it reaches a server, and nothing of it is removed.
TEST_F(ZelmailSendTool, ResendReadsOnlyTheUsersOwnFolderAndFiles) {
  const std::string kept = KeptText("me@example.org", "body\r\n");
  const passwd* nobody = ::getpwnam("nobody");
  const bool root = ::geteuid() == 0 && nobody != nullptr;
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&)> setUp;  // the path to resend, made in a folder of its own
    int exit;
    bool rootOnly = false;
    std::string text = {};  // what the file holds, when it is not `kept`
  };
  const std::string later = "X-ZELMail-Record: 2\r\n" + kept, spoolEntry = test::EarlierSpoolEntry(25, "entry", 0);
  const Case cases[] = {
      // Another release's to send, or the spool's: never rewritten here.
      {"a record of a later version", [&](const fs::path& d) { WriteKept(d / "a.eml", later); return d / "a.eml"; },
       65, false, later},
      {"a spool entry", [&](const fs::path& d) { WriteKept(d / "a.eml", spoolEntry); return d / "a.eml"; }, 65,
       false, spoolEntry},
      {"a folder anyone may write to",
       [&](const fs::path& d) {
         WriteKept(d / "a.eml", kept);
         fs::permissions(d, fs::perms::all);
         return d;
       },
       66},
      {"a link to a private folder",
       [&](const fs::path& d) {
         fs::create_directory(d / "real");
         fs::permissions(d / "real", fs::perms::owner_all);
         WriteKept(d / "real" / "a.eml", kept);
         fs::create_directory_symlink(d / "real", d / "link");
         return d / "link";
       },
       66},
      {"another user's folder",
       [&](const fs::path& d) {
         WriteKept(d / "a.eml", kept);
         if (::chown(d.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) ADD_FAILURE() << "chown";
         return d;
       },
       66, true},
      {"a file anyone may write to", [&](const fs::path& d) { WriteKept(d / "a.eml", kept, 0666); return d; }, 66},
      {"a file that is a link",
       [&](const fs::path& d) {
         WriteKept(d / "target", kept);
         fs::create_symlink(d / "target", d / "a.eml");
         return d;
       },
       66},
      {"another user's file",
       [&](const fs::path& d) {
         WriteKept(d / "a.eml", kept);
         if (::chown((d / "a.eml").c_str(), nobody->pw_uid, nobody->pw_gid) != 0) ADD_FAILURE() << "chown";
         return d;
       },
       66, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.rootOnly && !root) continue;
    const fs::path folder = dir_ / ("case" + std::to_string(++n));
    fs::create_directory(folder);
    fs::permissions(folder, fs::perms::owner_all);
    const fs::path path = c.setUp(folder);
    test::ScriptedSmtpServer server(test::AcceptingScript(1));
    EXPECT_EQ(Run({"--server", "127.0.0.1", "--port", std::to_string(server.Port()), "--resend", path.string()}),
              c.exit)
        << c.name;
    EXPECT_EQ(server.Finish(), "") << c.name << ": nothing reaches the server";
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (entry.path().extension() == ".eml" || entry.path().filename() == "target") {
        EXPECT_EQ(ReadFile(entry.path()), c.text.empty() ? kept : c.text) << c.name << ": " << entry.path();
      }
    }
    fs::permissions(folder, fs::perms::owner_all);
  }
}

// With a spool, a mail that fails for now waits there: --spool lists it
// with its class, --flush sends it at once once the server is back, each
// exiting by the outcome.
TEST_F(ZelmailSendTool, ListsAndFlushesTheSpool) {
  const fs::path spool = dir_ / "spool";
  std::ofstream(dir_ / "zelmail.conf") << "spool_dir = " << spool.string() << "\nretry_first = 1h\n";
  const std::string config = "ZELMAIL_CONFIG=" + (dir_ / "zelmail.conf").string();
  unsigned port = 0;
  test::loopback::Close(test::loopback::Bind(&port));
  ASSERT_EQ(Run(Mail(port, "Ann <ann@example.org>", "waits"), {config}), 75);

  auto list = test::ChildProcess::Program("/usr/bin/env", {config, kTool, "--spool"});
  const std::string line = list.ReadLine();
  EXPECT_EQ(list.Wait(), 75) << "a mail waits";
  EXPECT_NE(line.find(".mail from=<me@example.org> to=<ann@example.org> server=127.0.0.1:" + std::to_string(port) +
                      " age="),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" attempts=1 next="), std::string::npos) << line;
  EXPECT_NE(line.find(" last: step=connect reply=\"Unable to connect to server\" class=transient"), std::string::npos)
      << line;

  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink, "127.0.0.1", port);
  ASSERT_TRUE(sink.Running());
  EXPECT_EQ(Run({"--flush"}, {config}), 0);
  ASSERT_TRUE(sink.WaitForMails(1));
  EXPECT_NE(sink.Mails()[0].content.find("\nSubject: waits\n"), std::string::npos);
  EXPECT_EQ(Run({"--spool"}, {config}), 0) << "nothing waits";
  EXPECT_EQ(Run({"--flush", "--to", "x@example.org"}, {config}), 64);
}

// An entry past retry_give_up is given up only after --flush has tried it
// once more: with the server still away it is kept, with its history, where
// the gave-up line says (dead_letter_dir, or the spool's dead/ without
// one), and --flush prints a line for it and fails; with the server back
// it goes.
TEST_F(ZelmailSendTool, FlushGivesUpOnlyAfterATryAndKeepsTheMail) {
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink);
  ASSERT_TRUE(sink.Running());
  unsigned closed = 0;
  test::loopback::Close(test::loopback::Bind(&closed));
  struct Case {
    const char* name;
    bool deadLetterDir;
    bool serverBack;
  };
  const Case cases[] = {{"dead_letter_dir", true, false}, {"spool-dead", false, false}, {"back", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path root = dir_ / c.name, spool = root / "spool", dead = root / "dead", log = root / "delivery.log";
    fs::create_directories(spool);
    fs::permissions(spool, fs::perms::owner_all, fs::perm_options::replace);
    std::ofstream(root / "zelmail.conf") << "log = " << log.string() << "\nspool_dir = " << spool.string()
                                         << "\nretry_give_up = 1h\n"
                                         << (c.deadLetterDir ? "dead_letter_dir = " + dead.string() + "\n" : "");
    // Queued two hours ago by an earlier release.
    const std::string entry =
        test::EarlierSpoolEntry(c.serverBack ? sink.Port() : closed, c.name, std::time(nullptr) - 7200);
    std::ofstream(spool / "old.mail", std::ios::binary) << entry;
    fs::permissions(spool / "old.mail", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);

    auto flush = test::ChildProcess::Program("/usr/bin/env",
                                             {"ZELMAIL_CONFIG=" + (root / "zelmail.conf").string(), kTool, "--flush"});
    const std::string line = c.serverBack ? std::string() : flush.ReadLine();
    const int code = flush.Wait();
    const std::string text = ReadFile(log);
    EXPECT_FALSE(fs::exists(spool / "old.mail")) << text;
    if (c.serverBack) {
      EXPECT_EQ(code, 0) << text;
      EXPECT_TRUE(sink.WaitForMails(1));
      EXPECT_EQ(text.find("gave-up"), std::string::npos) << text;
      continue;
    }
    EXPECT_EQ(code, 69) << text;
    EXPECT_EQ(line.rfind("old.mail given up: failed mode=smtp ", 0), 0u) << line;
    EXPECT_NE(line.find(" attempt=2 gave-up kept="), std::string::npos) << line;
    const std::size_t at = text.find("]: gave-up spool=old.mail ");
    ASSERT_NE(at, std::string::npos) << text;
    const std::size_t kept = text.find(" kept=", at) + 6;
    const fs::path path = text.substr(kept, text.find('\n', kept) - kept);
    EXPECT_EQ(path.parent_path(), c.deadLetterDir ? dead : spool / "dead") << text;
    const std::string letter = ReadFile(path);
    EXPECT_NE(letter.find("X-ZELMail-Failure: step=connect reply=\"Unable to connect to server\" class=transient\r\n"
                          "X-ZELMail-Failure: step=connect"),
              std::string::npos)
        << "both tries in its history:\n" << letter;
    EXPECT_NE(letter.find("X-ZELMail-Failure: gave-up attempts=2 since="), std::string::npos) << letter;
    EXPECT_NE(letter.find("\r\nSubject: " + std::string(c.name) + "\r\n"), std::string::npos) << letter;
  }
}

}  // namespace
}  // namespace zel
