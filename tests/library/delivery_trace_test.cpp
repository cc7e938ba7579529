// SPDX-License-Identifier: MIT
// Every mail leaves a trace: a table of ways a delivery fails, each through
// the library object with the real SMTP session (short time limits) or the
// recording MAPI provider, with a settings file that turns on the log and
// the dead-letter folder. Each case writes its outcome line (step, reply)
// and keeps the mail, byte for byte as composed, with its envelope.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "library/delivery_log.h"
#include "library/system_transport.h"
#include "mapi/recorder.h"
#include "platform/process_environment.h"
#include "support/body_cases.h"
#include "support/environment.h"
#include "support/files_and_waiting.h"
#include "support/library_exports.h"
#include "support/loopback_socket.h"
#include "support/recording_transport.h"
#include "support/scripted_smtp_server.h"
#include "support/session_timings.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using platform::ProcessId;
using test::ReadFile;
using test::ServerScript;

constexpr const char* kTo = "Ann <ann@example.org>;bob@example.org";
constexpr const char* kBody = "line one\n.\n..two\nend";
// The body as kept: CRLF line ends, no dot-stuffing.
constexpr const char* kKeptBody = "line one\r\n.\r\n..two\r\nend\r\n";
constexpr const char* kPassword = "secret-password";

// A scratch folder, a settings file turning on the log and the dead
// letters, and ZELMAIL_CONFIG naming it, for one case.
class Traced : public ::testing::Test {
 protected:
  void WriteSettings(const std::string& text) { settings_.Write(text); }

  std::vector<std::string> LogLines() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(log_));
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();  // Windows' line ends
      lines.push_back(line);
    }
    return lines;
  }
  // The lines of one event ("sent", "failed", "refused", "dropped", "settings").
  std::vector<std::string> Events(const std::string& event) const {
    std::vector<std::string> found;
    for (const std::string& line : LogLines()) {
      const std::size_t colon = line.find("]: ");
      if (colon != std::string::npos && line.compare(colon + 3, event.size() + 1, event + " ") == 0)
        found.push_back(line);
    }
    return found;
  }
  // Waits (bounded) until `count` mails have an outcome in the log.
  bool WaitForOutcomes(std::size_t count) const {
    return test::WaitUntil(
        [&] { return Events("sent").size() + Events("failed").size() + Events("dropped").size() >= count; },
        std::chrono::seconds(30));
  }
  std::vector<fs::path> DeadLetters() const {
    std::vector<fs::path> files;
    if (fs::is_directory(dead_))
      for (const auto& entry : fs::directory_iterator(dead_)) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
  }

  test::ScratchFolder dir_{"trace"};
  std::string log_ = (dir_ / "delivery.log").string();
  std::string dead_ = (dir_ / "dead").string();
  test::ScopedSettingsFile settings_{dir_ / "zelmail.conf", "log = " + log_ + "\ndead_letter_dir = " + dead_ +
                                                               "\nhelo_name = client.example.org\ncharset = UTF-8\n"};
};

// Whether `text` matches `pattern`, where '#' stands for one digit and
// '*' for any run of characters other than CR and LF; the rest is literal.
// (GCC 12's <regex> does not build warning-free under the sanitizers.)
bool Matches(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (std::size_t n = 0;; ++n) {
      if (Matches(text.substr(n), pattern.substr(1))) return true;
      if (n == text.size() || text[n] == '\r' || text[n] == '\n') return false;
    }
  }
  if (text.empty()) return false;
  const bool ok = pattern[0] == '#' ? std::isdigit(static_cast<unsigned char>(text[0])) != 0 : text[0] == pattern[0];
  return ok && Matches(text.substr(1), pattern.substr(1));
}

// The mail part of a kept file as this library composes it, any Date and
// Message-ID.
std::string ComposedMail(const std::string& to) {
  return "From: host@example.org\r\nTo: " + to +
         "\r\nCc: \r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\nDate: *\r\nMessage-ID: <*>\r\nSubject: Trace\r\n"
         "X-Mailer: Brisvel\r\n\r\n" +
         kKeptBody;
}

// What the server received after DATA, dot-stuffing undone: the mail as
// it went on the wire.
std::string WireMail(const std::string& transcript) {
  const std::size_t start = transcript.find("DATA\r\n");
  const std::size_t end = transcript.find("\r\n.\r\n", start);
  if (start == std::string::npos || end == std::string::npos) return {};
  return test::Unstuffed(transcript.substr(start + 6, end + 5 - start - 6));
}

struct TraceCase {
  std::string name;
  enum Via { kServer, kClosedPort, kMapi } via;
  ServerScript script;
  std::pair<const char*, std::int64_t> mapiAnswer;
  std::string event;                  // of the outcome line
  std::string step;                   // empty for a sent mail
  std::string reply;                  // the reply= value, quoted, and the class= and dsn= words after it
  std::vector<std::string> refused;   // addresses with a "refused" line
  std::vector<std::string> keptTo;    // the kept file's envelope; empty: none kept
  // The facts beside the reply, as the line must show them (a pattern for
  // Matches: "*" any text, "#" a digit); empty: nothing to add.
  std::string words = {};
};
void PrintTo(const TraceCase& c, std::ostream* out) { *out << c.name; }

const std::vector<std::string> kAll{"Ann <ann@example.org>", "<bob@example.org>"};

std::vector<TraceCase> Cases() {
  using test::AcceptingScript;
  using test::AnswerAt;
  using test::Say;
  return {
      // A sent line: the server's answer (its queue id) and the address.
      {"Delivered", TraceCase::kServer, AcceptingScript(2), {}, "sent", "", "", {}, {},
       "* to=<ann@example.org>,<bob@example.org> reply=\"250 2.0.0 Ok: queued\" address=127.0.0.1:#* seconds=*"},
      // The address tried and the system's reason.
      {"ClosedPort", TraceCase::kClosedPort, {}, {}, "failed", "connect", "\"Unable to connect to server\" class=transient", {}, kAll,
       "* why=\"127.0.0.1:#*: Connection refused\" *"},
      {"Greeting554", TraceCase::kServer, {Say("554 5.3.2 not now")}, {}, "failed", "greeting",
       "\"554 5.3.2 not now\" class=permanent dsn=5.3.2", {}, kAll},
      {"Mail553", TraceCase::kServer, AnswerAt(AcceptingScript(2), 2, {Say("553 5.1.8 sender refused")}, false), {},
       "failed", "MAIL", "\"553 5.1.8 sender refused\" class=permanent dsn=5.1.8", {}, kAll},
      {"OneOfTwoRcpt550", TraceCase::kServer,
       AnswerAt(AcceptingScript(2), 4, {Say("550 5.1.1 <bob@example.org>: no such user")}, false), {}, "sent", "",
       "", {"bob@example.org"}, {"<bob@example.org>"}, "*]: sent * to=<ann@example.org> kept=* reply=\"250 *"},
      // DATA refused because nobody was left to take the mail says so.
      {"EveryRcptRefused", TraceCase::kServer,
       AnswerAt(AnswerAt(AnswerAt(AcceptingScript(2), 3, {Say("550 5.1.1 no ann")}, false), 4,
                         {Say("550 5.1.1 no bob")}, false),
                5, {Say("554 5.5.1 no valid recipients")}, false),
       {}, "failed", "DATA", "\"554 5.5.1 no valid recipients\" class=permanent dsn=5.5.1",
       {"ann@example.org", "bob@example.org"}, kAll, "* why=\"every recipient was refused\" *"},
      {"HangUpAtMail", TraceCase::kServer, AnswerAt(AcceptingScript(2), 2, {test::HangUp()}, true), {}, "failed",
       "MAIL", "\"Socket Error\" class=transient", {}, kAll, "* why=\"the server closed the connection\" *"},
      {"Data554", TraceCase::kServer, AnswerAt(AcceptingScript(2), 5, {Say("554 5.5.1 no valid recipients")}, false),
       {}, "failed", "DATA", "\"554 5.5.1 no valid recipients\" class=permanent dsn=5.5.1", {}, kAll},
      {"Dot452", TraceCase::kServer,
       AnswerAt(AcceptingScript(2), 6, {Say("452 4.3.1 insufficient\tstorage\x01")}, false), {}, "failed", "dot",
       "\"452 4.3.1 insufficient\\tstorage\\x01\" class=transient dsn=4.3.1", {}, kAll},
      {"Silence", TraceCase::kServer, AnswerAt(AcceptingScript(2), 0, {test::Silence()}, true), {}, "failed",
       "greeting", "\"Server didn't respond.\" class=transient", {}, kAll, "* why=\"no reply within # s\" *"},
      {"MapiInitialize", TraceCase::kMapi, {}, {"MAPIInitialize", 5}, "failed", "MAPI-initialize",
       "\"MAPIInitialize returned 5\" class=transient", {}, {"<ann@example.org>"}},
      {"MapiLogon", TraceCase::kMapi, {}, {"MAPILogon", 3}, "failed", "MAPI-logon", "\"MAPILogon returned 3\" class=permanent", {},
       {"<ann@example.org>"}},
  };
}

class FailureTable : public Traced, public ::testing::WithParamInterface<TraceCase> {};

TEST_P(FailureTable, LogsTheOutcomeAndKeepsTheMail) {
  const TraceCase& c = GetParam();
  CSystemTransport transport(test::kSessionTimings);
  std::unique_ptr<test::ScriptedSmtpServer> server;
  std::unique_ptr<test::Recorder> recorder;
  unsigned port = 0;
  if (c.via == TraceCase::kServer) {
    server = std::make_unique<test::ScriptedSmtpServer>(c.script);
    port = server->Port();
  } else if (c.via == TraceCase::kClosedPort) {
    test::loopback::Close(test::loopback::Bind(&port));  // free, and nobody listens
  } else {
    recorder = std::make_unique<test::Recorder>();
    recorder->Answer(c.mapiAnswer.first, c.mapiAnswer.second);
  }
  const std::string to = c.via == TraceCase::kMapi ? "ann@example.org" : kTo;
  {
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    if (c.via == TraceCase::kMapi)
      ASSERT_EQ(library.ConfigureMapi(test::Provider().c_str(), "Profile", kPassword), 1);
    else
      ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", port), 1);
    library.QueueMail(to.c_str(), "host@example.org", "Trace", kBody);
    library.StopMailer(true);  // delivers the queue: the outcome is logged when it returns
    ASSERT_TRUE(WaitForOutcomes(1)) << ReadFile(log_);
  }
  const std::string transcript = server ? server->Finish() : std::string();
  const std::string log = ReadFile(log_);

  // Every line: ISO 8601 UTC time, process id, event.
  for (const std::string& line : LogLines())
    EXPECT_TRUE(Matches(line, "####-##-##T##:##:##.###Z zelmail[" + std::to_string(ProcessId()) + "]: *")) << line;
  EXPECT_EQ(Events("settings").size(), 1u) << log;
  EXPECT_EQ(log.find("line one"), std::string::npos) << "no body in the log";
  EXPECT_EQ(log.find(kPassword), std::string::npos) << "no password in the log";

  const auto outcomes = Events(c.event);
  ASSERT_EQ(outcomes.size(), 1u) << log;
  const std::string& line = outcomes[0];
  const std::string where = c.via == TraceCase::kMapi ? " mode=mapi library=" + Field(test::Provider())
                                                      : " mode=smtp server=127.0.0.1:" + std::to_string(port);
  // MAPI passes no sender, so its line names none.
  EXPECT_NE(line.find(where + (c.via == TraceCase::kMapi ? " to=" : " from=<host@example.org>")),
            std::string::npos) << line;
  // A sent line names only the recipients that took the mail.
  const bool onlyAnn = c.via == TraceCase::kMapi || (c.event == "sent" && !c.refused.empty());
  EXPECT_NE(line.find(onlyAnn ? " to=<ann@example.org> " : " to=<ann@example.org>,<bob@example.org> "),
            std::string::npos) << line;
  if (!c.words.empty()) {
    EXPECT_TRUE(Matches(line, c.words)) << line << "\n  want " << c.words;
  }
  EXPECT_TRUE(Matches(line, "* seconds=#.###")) << line;
  if (!c.step.empty()) {
    EXPECT_NE(line.find(" step=" + c.step + " reply=" + c.reply), std::string::npos) << line;
  }

  const auto refused = Events("refused");
  ASSERT_EQ(refused.size(), c.refused.size()) << log;
  for (std::size_t i = 0; i < refused.size(); ++i)
    EXPECT_TRUE(Matches(refused[i], "* step=RCPT rcpt=<" + c.refused[i] + "> reply=\"550 5.1.1 *\" class=permanent dsn=5.1.1"))
        << refused[i];

  if (server && c.step != "greeting") {
    EXPECT_NE(transcript.find("HELO client.example.org\r\n"), std::string::npos) << transcript;
  }

  const auto files = DeadLetters();
  if (c.keptTo.empty()) {
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(line.find(" kept="), std::string::npos) << line;
    return;
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(line.find(" kept=" + Field(files[0].string())), std::string::npos) << line;
  EXPECT_TRUE(Matches(files[0].filename().string(),
                      "########T######.###Z-" + std::to_string(ProcessId()) + "-000001.eml"))
      << files[0];
  const std::string kept = ReadFile(files[0]);
  std::string envelope = "X-ZELMail-Record: 1\r\nX-ZELMail-Envelope-From: <host@example.org>\r\n";
  for (const std::string& r : c.keptTo) envelope += "X-ZELMail-Envelope-To: " + r + "\r\n";
  ASSERT_EQ(kept.compare(0, envelope.size(), envelope), 0) << kept;
  const std::size_t mail = kept.find("\r\nFrom: ") + 2;
  const std::string failures = kept.substr(envelope.size(), mail - envelope.size());
  if (c.refused.empty() || c.event == "failed")  // a mail that failed keeps the failure that ended it
    EXPECT_EQ(failures, "X-ZELMail-Failure: step=" + c.step + " reply=" + c.reply + "\r\n");
  else
    EXPECT_EQ(failures.rfind("X-ZELMail-Failure: step=RCPT rcpt=<bob@example.org> reply=\"550 5.1.1", 0), 0u)
        << failures;
  const std::string composed = kept.substr(mail);
  const std::string shownTo = c.via == TraceCase::kMapi ? "<ann@example.org>" : "Ann <ann@example.org>,<bob@example.org>";
  EXPECT_TRUE(Matches(composed, ComposedMail(shownTo))) << composed;
  // Where the mail reached the wire, the kept one is that very text.
  if (const std::string wire = WireMail(transcript); !wire.empty()) {
    std::string lf = composed;
    lf.erase(std::remove(lf.begin(), lf.end(), '\r'), lf.end());
    std::string wireLf = wire;
    wireLf.erase(std::remove(wireLf.begin(), wireLf.end(), '\r'), wireLf.end());
    EXPECT_EQ(lf, wireLf);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FailureTable, ::testing::ValuesIn(Cases()),
                         [](const auto& info) { return info.param.name; });

// Mails that never reached a transport are logged and kept as well.
TEST_F(Traced, DroppedMailsAreLoggedAndKept) {
  test::RecordingTransport transport;
  {
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    library.QueueMail(kTo, "host@example.org", "Trace", kBody);  // no transport yet
    ASSERT_TRUE(WaitForOutcomes(1));
    library.StopMailer(true);
    library.QueueMail(kTo, "host@example.org", "Trace", kBody);  // after MAIL_Done
    ASSERT_TRUE(WaitForOutcomes(2));
  }
  const auto dropped = Events("dropped");
  ASSERT_EQ(dropped.size(), 2u);
  EXPECT_NE(dropped[0].find("dropped reason=no-transport from=<host@example.org> to=<ann@example.org>,<bob@example.org> kept="),
            std::string::npos) << dropped[0];
  EXPECT_NE(dropped[1].find("dropped reason=after-done "), std::string::npos) << dropped[1];
  const auto files = DeadLetters();
  ASSERT_EQ(files.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string kept = ReadFile(files[i]);
    EXPECT_NE(kept.find("\r\nX-ZELMail-Failure: dropped reason=" + std::string(i == 0 ? "no-transport" : "after-done") + "\r\nFrom: "),
              std::string::npos) << kept;
    EXPECT_TRUE(Matches(kept.substr(kept.find("\r\nFrom: ") + 2), ComposedMail("Ann <ann@example.org>,<bob@example.org>")))
        << kept;
  }
  EXPECT_TRUE(transport.Deliveries().empty());
}

// A mail cut off by MAIL_Done's bound says so beside the fixed text of the
// step it was at, so the log does not blame a silent server.
TEST_F(Traced, AMailCutOffByDoneSaysSo) {
  test::ScriptedSmtpServer server({test::Silence()});
  CSystemTransport transport;  // its own limits are far longer than the bound
  MailerTimings timings = test::TestLibrary::kFast;
  timings.shutdownBound = std::chrono::milliseconds(300);
  {
    test::TestLibrary library(transport, timings);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", server.Port()), 1);
    library.QueueMail(kTo, "host@example.org", "Trace", kBody);
    ASSERT_TRUE(test::WaitUntil([&] { return server.Connected(); }, std::chrono::seconds(10)));
    library.StopMailer(true);
  }
  server.Finish();
  const auto failed = Events("failed");
  ASSERT_EQ(failed.size(), 1u) << ReadFile(log_);
  EXPECT_TRUE(Matches(failed[0], "* step=greeting reply=\"Server didn't respond.\" *"
                                 " why=\"cut off by MAIL_Done (shutdown_seconds ran out)\" *"))
      << failed[0];
}

// A log that cannot be opened costs the log, never the mail.
TEST_F(Traced, AnUnwritableLogDoesNotStopTheMail) {
  WriteSettings("log = " + (dir_ / "no-such-folder" / "delivery.log").string() + "\n");
  test::ScriptedSmtpServer server(test::AcceptingScript(2));
  CSystemTransport transport(test::kSessionTimings);
  {
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", server.Port()), 1);
    library.QueueMail(kTo, "host@example.org", "Trace", kBody);
    test::WaitUntil([&] { return server.Transcript().find("QUIT") != std::string::npos; },
                    std::chrono::seconds(30));
  }
  EXPECT_FALSE(WireMail(server.Finish()).empty());
}

// The real library, loaded by path: ZELMAIL_LOG above the file's log.
TEST_F(Traced, TheLoadedLibraryLogsWhereZelmailLogSays) {
  const std::string override = (dir_ / "override.log").string();
  test::ScopedEnvironment log("ZELMAIL_LOG", override);
  unsigned port = 0;
  test::loopback::Close(test::loopback::Bind(&port));
  {
    test::LibraryExports lib;
    ASSERT_EQ(lib.Init(0), 1);
    ASSERT_EQ(lib.InitSMTP("127.0.0.1", port), 1);
    lib.SendPlainMailQueued(kTo, "host@example.org", "Trace", kBody);
    lib.Done();  // delivers the queue: the outcome is logged when it returns
  }
  const std::string fileLog = log_;
  log_ = override;
  ASSERT_TRUE(WaitForOutcomes(1));
  EXPECT_FALSE(fs::exists(fileLog)) << "ZELMAIL_LOG takes the file's place";
  const auto failed = Events("failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find(" step=connect "), std::string::npos) << failed[0];
  EXPECT_EQ(DeadLetters().size(), 1u);
  EXPECT_NE(Events("settings")[0].find("settings file=" + Field((dir_ / "zelmail.conf").string())), std::string::npos);
}

// A value that holds a space, a quote, an '=' or a backslash is quoted, so
// no address or path can pass for another word of its line.
TEST(LogFields, PlainValuesStandBareAndTheRestAreQuoted) {
  const std::pair<std::string, std::string> cases[] = {
      {"<ann@example.org>,<bob@example.org>", "<ann@example.org>,<bob@example.org>"},
      {"/var/spool/zelmail/2026-1.eml", "/var/spool/zelmail/2026-1.eml"},
      {"[::1]:25", "[::1]:25"},
      {"<a kept=/x b@example.org>", "\"<a kept=/x b@example.org>\""},
      {"<\"quoted\"@example.org>", "\"<\\\"quoted\\\"@example.org>\""},
      {"C:\\Users\\ann\\kept.eml", "\"C:\\\\Users\\\\ann\\\\kept.eml\""},
      {"/tmp/a\nb", "\"/tmp/a\\nb\""},
      {"", "\"\""},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(Field(text), logged) << text;
  EXPECT_EQ(Field(std::string(5000, 'a')), "\"" + std::string(kMaxLoggedField, 'a') + "...\"");
}

}  // namespace
}  // namespace zel
