// SPDX-License-Identifier: MIT
// Mails through real SMTP servers on loopback: what the server stored must
// be, byte for byte, the header and body the library was meant to write.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "platform/process_environment.h"

#include "smtp/outgoing_message.h"
#include "smtp/smtp_client.h"
#include "support/body_cases.h"
#include "support/files_and_waiting.h"
#include "support/library_exports.h"
#include "support/smtp_servers.h"

namespace zel {
namespace {

using test::LocalSmtpServer;
using test::StoredMail;

// A table of mails is built with the form each must have in storage, sent to a local server, read
// back and compared as whole text, so that a lost, added or altered byte fails. Expected text is
// written with "\r\n" and converted to the server's own line end just before comparing; the Date
// and Message-ID values vary by run, so they are checked by form and then masked as "*". The
// fixture starts a fresh server for each test, which is what lets the tests compare exact mail
// counts. One test goes through the exported functions, one drives a client session directly, and
// the last runs the command line sender as a child process.
struct Mail {
  const char* to;
  std::string subject;  // unique: finds the stored mail
  std::string body;     // as handed over
  std::vector<std::string> envelope;
  const char* toLine;
  std::string stored;  // the body as the server keeps it, line ends "\r\n"
  std::string subjectLine = {};  // the Subject value as it goes; empty: `subject`
};

// Returns the body with "\n" ends and appends the same lines with "\r\n" to `stored`, which should
// start out empty. It makes 2500 lines of 90 letters, the letter moving on by one per line, so a
// lost or swapped block shows. Every seventh line from the first, 358 in all, begins with a
// period, which spreads escaping over the whole 227858 bytes.
std::string LongBody(std::string* stored) {
  std::string body;
  for (int i = 0; i < 2500; ++i) {
    const std::string line = (i % 7 == 0 ? "." : "") + std::string(90, static_cast<char>('a' + i % 26));
    body += line + "\n";
    *stored += line + "\r\n";
  }
  return body;
}

std::vector<Mail> Mails() {
  std::string longStored;
  std::string longBody = LongBody(&longStored);
  // CR, LF and CRLF each end one line, and a last line without an end gets one: "a\rb\r\nc\n\nd"
  // is stored as a, b, c, an empty line and d. An empty body is therefore stored as a single
  // "\r\n". Periods are expected back as they were handed over, since the server removes the
  // doubling used in transit.
  std::vector<Mail> mails = {
      {"Ann <ann@example.org>;bob@example.org", "two recipients", "Hello\nworld",
       {"ann@example.org", "bob@example.org"}, "Ann <ann@example.org>,<bob@example.org>", "Hello\r\nworld\r\n"},
      {"carol@example.org", "periods", ".\n.profile\n..\nend.\r\n", {"carol@example.org"}, "<carol@example.org>",
       ".\r\n.profile\r\n..\r\nend.\r\n"},
      {"carol@example.org", "empty body", "", {"carol@example.org"}, "<carol@example.org>", "\r\n"},
      {"carol@example.org", "mixed line ends", "a\rb\r\nc\n\nd", {"carol@example.org"}, "<carol@example.org>",
       "a\r\nb\r\nc\r\n\r\nd\r\n"},
      {"carol@example.org", "eight bit \xc3\xa4\xc3\xb6\xc3\xbc", "Gr\xc3\xbc\xc3\x9f" "e\n",
       {"carol@example.org"}, "<carol@example.org>", "Gr\xc3\xbc\xc3\x9f" "e\r\n",
       "=?utf-8?B?ZWlnaHQgYml0IMOkw7bDvA==?="},
      {"dave@example.org", "long", longBody, {"dave@example.org"}, "<dave@example.org>", longStored},
      {"Doe, John <john@example.org>;Jos\xc3\xa9 P\xc3\xa9rez <jose@example.org>", "quoted name", "Hi\n",
       {"john@example.org", "jose@example.org"},
       "\"Doe, John\" <john@example.org>,=?utf-8?B?Sm9zw6kgUMOpcmV6?=\r\n <jose@example.org>", "Hi\r\n"},
  };
  // Every body of the escaper's table too, but one with a NUL, which a C
  // string cannot carry.
  for (const test::BodyCase& c : test::BodyCases()) {
    if (c.body.find('\0') != std::string::npos) continue;
    // The prefix keeps these subjects apart from the ones written out above. `subjectLine` stays
    // empty, so a label has to travel unencoded for its mail to be found again.
    mails.push_back({"erin@example.org", std::string("table: ") + c.label, c.body, {"erin@example.org"},
                     "<erin@example.org>", test::Unstuffed(c.wire)});
  }
  return mails;
}

// Only whole "\r\n" pairs are replaced; a lone "\r" or "\n" is copied, so a stray one still shows
// up in the comparison.
std::string WithLineEnds(std::string text, const std::string& end) {
  if (end == "\r\n") return text;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // At the last character compare looks at just that one, so a final "\r" doesn't match and
    // nothing is read past the end.
    if (text.compare(i, 2, "\r\n") == 0) {
      out += end;
      ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The stored Date line must be one the library could have written between
// `from` and `to`, and the Message-ID one of its form; their values are
// replaced by "*" for the comparison.
std::string CheckDate(std::string content, std::time_t from, std::time_t to, const std::string& end) {
  // The leading line end ties the match to the start of a line, and since the header comes before
  // the body, the first match is the header's.
  const std::size_t id = content.find(end + "Message-ID: <");
  if (id == std::string::npos) {
    ADD_FAILURE() << "no Message-ID line";
  } else {
    // 12 is the length of "Message-ID: ", so the value begins at its "<". The size check below
    // then rejects "<@>", which has nothing around the "@".
    const std::size_t begin = id + end.size() + 12, stop = content.find(end, begin);
    const std::string value = content.substr(begin, stop - begin);
    EXPECT_TRUE(value.size() > 3 && value.back() == '>' && value.find('@') != std::string::npos) << value;
    content.replace(begin, stop - begin, "*");
  }
  // Searched for only after the replacement above, because that changes the length of the text and
  // could make an earlier position stale.
  const std::size_t at = content.find(end + "Date: ");
  if (at == std::string::npos) {
    ADD_FAILURE() << "no Date line";
    return content;
  }
  const std::size_t begin = at + end.size() + 6, stop = content.find(end, begin);
  const std::string date = content.substr(begin, stop - begin);
  bool matched = false;
  // Every second of the span is formatted and compared as text, both ends included: with `from`
  // 100 and `to` 102 three dates are tried. This checks the format as well as the time.
  for (std::time_t t = from; t <= to && !matched; ++t) matched = date == FormatMailDate(t);
  EXPECT_TRUE(matched) << "Date: " << date;
  return content.replace(begin, stop - begin, "*");
}

// The stars are the ones CheckDate puts in. An empty `cc` still gives a "Cc: " line, and the empty
// line that ends the header is included, so a body can be appended directly.
std::string Header(const std::string& from, const std::string& to, const std::string& cc,
                   const std::string& subject) {
  return "From: " + from + "\r\nTo: " + to + "\r\nCc: " + cc +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Content-Transfer-Encoding: 8bit\r\nDate: *\r\nMessage-ID: *\r\nSubject: " + subject +
         "\r\nX-Mailer: Brisvel\r\n\r\n";
}

// The line end on both sides makes the whole Subject line match, so "long" doesn't find a longer
// subject that contains it. The result points into `stored` and is valid only as long as that
// vector is unchanged; it is null when nothing matches.
const StoredMail* Find(const std::vector<StoredMail>& stored, const std::string& subject,
                       const std::string& end) {
  for (const auto& m : stored)
    if (m.content.find(end + "Subject: " + subject + end) != std::string::npos) return &m;
  return nullptr;
}

struct Server {
  LocalSmtpServer::Kind kind;
  const char* address;
  bool promptWakeup = false;  // through a settings file saying worker_wakeup = prompt
};

// GoogleTest finds this by argument lookup and uses it to show the parameter in its output.
void PrintTo(const Server& server, std::ostream* os) {
  *os << server.address << (server.promptWakeup ? " prompt" : "");
}

class EndToEnd : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    const std::string reason = LocalSmtpServer::SkipReason(GetParam().kind, GetParam().address);
    // Skipping returns from SetUp before the server exists, and GoogleTest then doesn't run the
    // test body, so the tests can use `server_` without a null check.
    if (!reason.empty()) GTEST_SKIP() << reason;
    server_ = std::make_unique<LocalSmtpServer>(GetParam().kind, GetParam().address);
    ASSERT_TRUE(server_->Running());
  }
  std::unique_ptr<LocalSmtpServer> server_;
};

TEST_P(EndToEnd, ThroughTheExportsEveryMailArrivesExactly) {
  const std::vector<Mail> mails = Mails();
  // Taken before the first mail is queued, as `to` is taken after the last has arrived, so every
  // Date must lie between them.
  const std::time_t from = std::time(nullptr);
  // Declared outside the block below so that the settings file is there before the library object
  // is made and is removed only after it is gone.
  std::optional<test::ScopedSettingsFile> settings;
  if (GetParam().promptWakeup)
    settings.emplace(std::filesystem::temp_directory_path() /
                         (test::ProcessTestName("e2e") + ".conf"),
                     "worker_wakeup = prompt\n");
  {
    test::LibraryExports lib;
    ASSERT_EQ(lib.Init(0), 1);
    ASSERT_EQ(lib.InitSMTP(GetParam().address, server_->Port()), 1);
    for (const Mail& m : mails) lib.SendPlainMailQueued(m.to, "host@example.org", m.subject.c_str(), m.body.c_str());
    // At once: MAIL_Done delivers what is queued before it returns (the
    // server may store the last one a moment after it answered).
    lib.Done();
    EXPECT_TRUE(server_->WaitForMails(mails.size()));
  }
  const std::time_t to = std::time(nullptr);
  const std::string end = server_->LineEnd();
  const auto stored = server_->Mails();
  // Equal counts, together with finding each unique subject below, mean that no mail was lost,
  // doubled or added.
  ASSERT_EQ(stored.size(), mails.size());
  for (const Mail& m : mails) {
    SCOPED_TRACE(m.subject);
    const std::string subject = m.subjectLine.empty() ? m.subject : m.subjectLine;
    const StoredMail* got = Find(stored, subject, end);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->sender, "host@example.org");
    EXPECT_EQ(got->recipients, m.envelope);
    EXPECT_EQ(CheckDate(got->content, from, to, end),
              WithLineEnds(Header("host@example.org", m.toLine, "", subject) + m.stored, end));
  }
}

// Addresses a host hands over that would end their command early and put
// ESMTP parameters on it: such a recipient is refused before anything of
// the mail goes out, the mail going to the others, and such a sender stops
// the mail; a ";" inside a quoted name adds no recipient. Each row: what
// the host gave, what the server stored (nothing, when the envelope is
// empty), and the words the delivery log must hold for it.
TEST_P(EndToEnd, HostileAddressesThroughTheExports) {
  struct Row {
    const char* to;
    const char* from;
    const char* subject;
    std::vector<std::string> envelope;
    const char* toLine;
    std::vector<std::string> logWords;  // each in one refused or failed line
  };
  const Row rows[] = {
      {"ann@example.org;b@example.org> NOTIFY=NEVER;c@example.org NOTIFY=NEVER;d\x1b@example.org",
       "host@example.org", "hostile recipients", {"ann@example.org"}, nullptr,
       {"refused mode=smtp", "it holds \\\">\\\"; not sent\" class=permanent",
        "it holds a space; not sent\" class=permanent", "it holds a control byte (0x1B); not sent\" class=permanent"}},
      {"ann@example.org", "a@example.org> SIZE=1 BODY=8BITMIME AUTH=evil@example.org", "hostile sender", {}, nullptr,
       {"failed mode=smtp", "step=MAIL reply=\"Sender address refused: it holds \\\">\\\"\" class=permanent"}},
      {"\"Ann;evil@example.org;\" <ann@example.org>;bob@example.org", "host@example.org", "quoted semicolon",
       {"ann@example.org", "bob@example.org"}, "\"Ann;evil@example.org;\" <ann@example.org>,<bob@example.org>", {}},
      // A space after the ";" stays with the address, as it always has,
      // and the servers take "< bob@example.org>".
      {"ann@example.org; bob@example.org", "host@example.org", "space after semicolon",
       {"ann@example.org", "bob@example.org"}, "<ann@example.org>,< bob@example.org>", {}},
  };
  const test::ScratchFolder dir("hostile-addresses");
  const std::string log = (dir / "delivery.log").string();
  const test::ScopedSettingsFile settings(dir / "zelmail.conf", "log = " + log + "\n");
  std::size_t stored = 0;
  {
    test::LibraryExports lib;
    ASSERT_EQ(lib.Init(0), 1);
    ASSERT_EQ(lib.InitSMTP(GetParam().address, server_->Port()), 1);
    for (const Row& row : rows) {
      lib.SendPlainMailQueued(row.to, row.from, row.subject, "text\n");
      stored += row.envelope.empty() ? 0 : 1;
    }
    lib.Done();
  }
  EXPECT_TRUE(server_->WaitForMails(stored));
  const std::string end = server_->LineEnd();
  const auto mails = server_->Mails();
  EXPECT_EQ(mails.size(), stored);
  const std::string logText = test::ReadFile(log);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subject);
    const StoredMail* got = Find(mails, row.subject, end);
    if (row.envelope.empty()) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->sender, row.from);
      // smtp-sink keeps the space inside the brackets; aiosmtpd reads the
      // address without it.
      std::vector<std::string> recipients;
      for (const std::string& r : got->recipients) recipients.push_back(r.substr(r.find_first_not_of(' ')));
      EXPECT_EQ(recipients, row.envelope);
      if (row.toLine != nullptr) {
        EXPECT_NE(got->content.find(end + "To: " + row.toLine + end), std::string::npos);
      }
    }
    for (const std::string& words : row.logWords) EXPECT_NE(logText.find(words), std::string::npos) << words << "\n" << logText;
  }
}

// Cc and Bcc recipients exist only below the exports.
TEST_P(EndToEnd, SessionSendsToCcAndBccButShowsNoBcc) {
  COutgoingMessage message;
  message.from = "host@example.org";
  message.subject = "copies";
  message.body = "body\n";
  message.AddRecipientList("Ann <ann@example.org>", RecipientKind::To);
  message.AddRecipientList("Cy <cy@example.org>;cc2@example.org", RecipientKind::Cc);
  message.AddRecipientList("hidden@example.org", RecipientKind::Bcc);
  const std::time_t from = std::time(nullptr);
  CSmtpClient client(GetParam().address, server_->Port());
  ASSERT_EQ(client.Connect(), 1) << client.lastError;
  EXPECT_EQ(client.SendMail(&message), 1) << client.lastError;
  EXPECT_EQ(client.Disconnect(), 1) << client.lastError;
  const std::time_t to = std::time(nullptr);

  const std::string end = server_->LineEnd();
  const auto stored = server_->Mails();
  ASSERT_EQ(stored.size(), 1u);
  // The envelope lists To, Cc and Bcc recipients in that order, and the hidden one must be in it.
  EXPECT_EQ(stored[0].recipients,
            (std::vector<std::string>{"ann@example.org", "cy@example.org", "cc2@example.org", "hidden@example.org"}));
  // The whole content is compared, so a Bcc line or the hidden address anywhere in the mail would
  // fail here.
  EXPECT_EQ(CheckDate(stored[0].content, from, to, end),
            WithLineEnds(Header("host@example.org", "Ann <ann@example.org>", "Cy <cy@example.org>,<cc2@example.org>",
                                "copies") + "body\r\n", end));
}

INSTANTIATE_TEST_SUITE_P(Servers, EndToEnd,
                         ::testing::Values(Server{LocalSmtpServer::kSmtpSink, "127.0.0.1"},
                                           Server{LocalSmtpServer::kAiosmtpd, "127.0.0.1"},
                                           Server{LocalSmtpServer::kSmtpSink, "::1"},
                                           Server{LocalSmtpServer::kAiosmtpd, "::1"},
                                           Server{LocalSmtpServer::kSmtpSink, "127.0.0.1", true},
                                           Server{LocalSmtpServer::kAiosmtpd, "127.0.0.1", true}),
                         [](const auto& info) {
                           // GoogleTest allows only letters, digits and underscores in these names
                           // and needs them unique, so "::1" becomes "Ipv6" and the settings file
                           // adds "Prompt".
                           return std::string(info.param.kind == LocalSmtpServer::kSmtpSink ? "SmtpSink" : "Aiosmtpd") +
                                  (std::string(info.param.address) == "::1" ? "Ipv6" : "Ipv4") +
                                  (info.param.promptWakeup ? "Prompt" : "");
                         });

// The demo's host program: it sends, and it says so when it cannot.
TEST(ZelmailSend, SendsOrFailsLoudly) {
  const std::string reason = LocalSmtpServer::SkipReason(LocalSmtpServer::kAiosmtpd);
  if (!reason.empty()) GTEST_SKIP() << reason;
  LocalSmtpServer server(LocalSmtpServer::kAiosmtpd);
  ASSERT_TRUE(server.Running());
  const std::string body = ::testing::TempDir() + "zelmail-send-body.txt";
  // The temporary stream is closed at the end of this statement, so the file is complete before a
  // child process reads it.
  std::ofstream(body, std::ios::binary) << "line\n.\n";
  auto run = [&](std::vector<std::string> extra) {
    std::vector<std::string> args{"--library", ZELMAIL_LIBRARY_PATH, "--server", "127.0.0.1", "--port",
                                  std::to_string(server.Port()), "--from", "me@example.org",
                                  "--to", "you@example.org", "--subject", "tool", "--body", body};
    // Extra options come after the defaults, so a run that passes "--port" again has it twice, and
    // the expected results need the later one to count.
    args.insert(args.end(), extra.begin(), extra.end());
    return test::ChildProcess::Program(ZELMAIL_BUILD_DIR "/tools/zelmail-send", args).Wait();
  };
  EXPECT_EQ(run({}), 0);
  ASSERT_EQ(server.Count(), 1u) << "zelmail-send returns once the mail in hand is delivered";
  EXPECT_EQ(server.Mails()[0].content.substr(server.Mails()[0].content.find("\r\n\r\n")), "\r\n\r\nline\r\n.\r\n");

  EXPECT_EQ(run({"--library", "/nonexistent/libZELMail.so.1"}), 69);
  EXPECT_EQ(run({"--port", "25x"}), 64);
  // One more than the highest TCP port, 65535.
  EXPECT_EQ(run({"--port", "65536"}), 64);
  EXPECT_EQ(run({"--mapi", "/nonexistent/mapi.so"}), 69);
  // Still the one mail of the first run: none of the failing runs delivered anything.
  EXPECT_EQ(server.Count(), 1u);
}

}  // namespace
}  // namespace zel
