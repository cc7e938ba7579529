// SPDX-License-Identifier: MIT
// libzelmapi-sendmail.so, loaded by path: what it hands the sendmail
// program (a recording stand-in, for the failures and records a real one
// will not show), and a host in MAPI mode delivering through msmtp to
// smtp-sink.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "mapi/simple_mapi.h"
#include "smtp/quoted_printable.h"
#include "support/files_and_waiting.h"
#include "support/library_exports.h"
#include "support/smtp_servers.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using namespace mapi;
using test::ReadFile;

// The unnamed stream closes at the end of its own statement, so the text is complete and no longer
// open for writing when the script runs. Linux refuses to execute a file that someone still has
// open for writing.
void WriteScript(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all);
}

struct Recipient {
  ULONG recipClass;
  const char* address;
};

// Calls the provider directly with records it fills from its arguments.
class SendmailProvider : public ::testing::Test {
 protected:
  // The environment outlives each test of the process, so every variable a test may change is set
  // or unset again here. The Program cases change some of them after the library is loaded and so
  // rely on the provider reading them when it sends.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / test::ProcessTestName("sendmail");
    fs::create_directories(dir_);
    // Records its arguments and input, then does what ZELMAPI_TEST_MODE says.
    WriteScript(dir_ / "sendmail", "#!/bin/sh\n"
                                   "printf '%s\\n' \"$@\" > \"$ZELMAPI_TEST_DIR/args\"\n"
                                   "case \"$ZELMAPI_TEST_MODE\" in\n"
                                   "  fail) cat > /dev/null; exit 75 ;;\n"
                                   "  signal) kill -9 $$ ;;\n"
                                   "  ignore) exit 0 ;;\n"
                                   "  close) exec 0<&-; exec sleep 0.3 ;;\n"
                                   "  hang) exec sleep 120 ;;\n"
                                   "  *) cat > \"$ZELMAPI_TEST_DIR/input\" ;;\n"
                                   "esac\n");
    ::setenv("ZELMAPI_SENDMAIL", (dir_ / "sendmail").c_str(), 1);
    ::setenv("ZELMAPI_TEST_DIR", dir_.c_str(), 1);
    ::setenv("ZELMAPI_TEST_MODE", "read", 1);
    ::unsetenv("ZELMAPI_SENDMAIL_TIMEOUT");
    // RTLD_NOW resolves every symbol at load, so a missing one fails here and not in the middle of
    // a send.
    library_ = ::dlopen(ZELMAPI_SENDMAIL_PROVIDER, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library_, nullptr) << ::dlerror();
    send_ = reinterpret_cast<MAPISendMailFn*>(::dlsym(library_, "MAPISendMail"));
    ASSERT_NE(send_, nullptr);
  }
  void TearDown() override {
    // Every program it started has been reaped.
    errno = 0;
    // With WNOHANG, 0 would mean a child still running and a positive value one that had ended but
    // was never waited for. Only -1 with ECHILD says there is no child left, and errno is cleared
    // first so that an old value cannot pass for it.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    // TearDown also runs when an assertion in SetUp has failed, so the library may never have been
    // opened.
    if (library_ != nullptr) ::dlclose(library_);
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // Builds the message in local copies, because the MAPI records take pointers to writable text.
  // They live until send_ has returned.
  ULONG Send(std::vector<Recipient> to, const char* subject, const char* body) {
    std::vector<std::string> addresses;
    // All addresses are in place before the next loop takes pointers into them: growing the vector
    // moves its strings, and a short string keeps its text inside the object.
    for (const auto& r : to) addresses.emplace_back(r.address);
    std::vector<MapiRecipDesc> recips(to.size());
    for (size_t i = 0; i < to.size(); ++i) {
      recips[i].ulRecipClass = to[i].recipClass;
      recips[i].lpszName = recips[i].lpszAddress = addresses[i].data();
    }
    std::string subjectText = subject, bodyText = body;
    MapiMessage message{};
    message.lpszSubject = subjectText.data();
    message.lpszNoteText = bodyText.data();
    message.nRecipCount = static_cast<ULONG>(recips.size());
    // No recipients means a count of 0 with a null pointer, which is what the "no_recipient" case
    // sends.
    message.lpRecips = recips.empty() ? nullptr : recips.data();
    return send_(1, 0, &message, 0, 0);
  }
  std::string Args() { return ReadFile(dir_ / "args"); }
  std::string Input() { return ReadFile(dir_ / "input"); }

  fs::path dir_;
  void* library_ = nullptr;
  MAPISendMailFn* send_ = nullptr;
};

// The header lines after To and Cc, up to the empty line.
std::string MimeAndSubject(const std::string& subject, const char* encoding = "8bit") {
  return std::string("MIME-Version: 1.0\nContent-Type: text/plain; charset=utf-8\nContent-Transfer-Encoding: ") +
         encoding + "\nSubject: " + subject + "\n\n";
}

TEST_F(SendmailProvider, HandsTheMailToTheProgram) {
  EXPECT_EQ(Send({{MAPI_TO, "smtp:ann@example.org"}}, "Hello", "First\r\n.\nlast"), 0u);
  // "--" ends the options, so what follows can only be an address. "-i" keeps sendmail from taking
  // the line with the lone dot as the end of the mail.
  EXPECT_EQ(Args(), "-i\n--\nann@example.org\n");
  // Line ends become plain newlines, the dot line is not doubled, and no newline is added after
  // "last".
  EXPECT_EQ(Input(), "To: ann@example.org\n" + MimeAndSubject("Hello") + "First\n.\nlast");
}

TEST_F(SendmailProvider, RecipientsAndHeaderLines) {
  EXPECT_EQ(Send({{MAPI_TO, "SMTP:ann@example.org"},
                  {MAPI_TO, "bob@example.org"},
                  {MAPI_CC, "smtp:-cc@example.org"},
                  {MAPI_BCC, "smtp:a@x;b@y"}},
                 "Hi\r\nBcc: everyone@example.org", "Body"),
            0u);
  EXPECT_EQ(Args(), "-i\n--\nann@example.org\nbob@example.org\n-cc@example.org\na@x\nb@y\n");
  // CR and LF in the subject each become a space, so the "Bcc:" within it cannot begin a header
  // line of its own.
  EXPECT_EQ(Input(), "To: ann@example.org, bob@example.org\nCc: -cc@example.org\n" +
                         MimeAndSubject("Hi  Bcc: everyone@example.org") + "Body");
}

// The library hands over its whole recipient list as one address: each
// entry is a recipient, shown as the library's own header shows it.
TEST_F(SendmailProvider, TheLibrarysListIsSplitAndShownWithNames) {
  // Longer than the 998 characters SMTP allows in a line, which is why quoted-printable is
  // expected below although the body is plain ASCII.
  const std::string longLine(1200, 'x');
  // Only semicolons separate entries: the comma in "Doe, John" belongs to the name, and the empty
  // entry after the last semicolon is dropped. The subject literal is split before its "e", which
  // would otherwise be read as another digit of the hex escape.
  EXPECT_EQ(Send({{MAPI_TO, "smtp:Ann <ann@example.org>;bob@example.org; Doe, John <john@example.org>;"
                            "J\xc3\xbcrgen Gro\xc3\x9f <j@example.org>;"}},
                 "Gr\xc3\xbc\xc3\x9f" "e", (longLine + "=\n").c_str()),
            0u);
  EXPECT_EQ(Args(), "-i\n--\nann@example.org\nbob@example.org\njohn@example.org\nj@example.org\n");
  const std::string input = Input();
  // Compares everything up to and including the empty line. A name with a comma gets quotes, one
  // beyond ASCII becomes an encoded word, and the long To line is folded before an address, with a
  // space opening the next line.
  EXPECT_EQ(input.substr(0, input.find("\n\n") + 2),
            "To: Ann <ann@example.org>, bob@example.org, \"Doe, John\" <john@example.org>,\n"
            " =?utf-8?B?SsO8cmdlbiBHcm/Dnw==?= <j@example.org>\n" +
                MimeAndSubject("=?utf-8?B?R3LDvMOfZQ==?=", "quoted-printable"));
  // Decoded before comparing, so the test does not depend on where the encoder puts its soft line
  // breaks.
  EXPECT_EQ(DecodeQuotedPrintable(input.substr(input.find("\n\n") + 2)), longLine + "=\n");
}

struct RefusalCase {
  const char* name;
  std::vector<Recipient> recipients;
  ULONG result;
  // Found by GoogleTest through the argument's type; without it a failing case would be printed as
  // raw bytes.
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
};

class Refusal : public SendmailProvider, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(Refusal, StartsNoProgram) {
  EXPECT_EQ(Send(GetParam().recipients, "Subject", "Body"), GetParam().result);
  // The script writes "args" before anything else, so its absence shows that the refusal came
  // before any program was started.
  EXPECT_FALSE(fs::exists(dir_ / "args"));
}

// One bad entry refuses the whole mail: in "malformed_entry" the address a@x is fine, yet nothing
// goes out. The names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Refusal,
    ::testing::Values(RefusalCase{"no_recipient", {}, MAPI_E_INVALID_RECIPS},
                      RefusalCase{"prefix_only", {{MAPI_TO, "smtp:"}}, MAPI_E_INVALID_RECIPS},
                      RefusalCase{"line_break", {{MAPI_TO, "a@x\nb@y"}}, MAPI_E_INVALID_RECIPS},
                      RefusalCase{"malformed_entry", {{MAPI_TO, "a@x;B <b@y"}}, MAPI_E_INVALID_RECIPS},
                      RefusalCase{"empty_entries_only", {{MAPI_TO, "smtp:;"}}, MAPI_E_INVALID_RECIPS},
                      RefusalCase{"originator_class", {{MAPI_ORIG, "a@x"}}, MAPI_E_BAD_RECIPTYPE}),
    [](const auto& info) { return std::string(info.param.name); });

struct ProgramCase {
  const char* name;
  const char* mode;      // ZELMAPI_TEST_MODE for the stand-in
  const char* program;   // instead of the stand-in, when set
  size_t bodyBytes;
  ULONG result;
  friend void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }
};

class Program : public SendmailProvider, public ::testing::WithParamInterface<ProgramCase> {};

// "fail" drains its input first, so only its exit status can cause the failure. "ignore" and
// "close" end with status 0, so there it must come from the body not being taken. "close" sleeps
// for less than the time limit, which keeps it apart from the "hang" cases.
TEST_P(Program, OutcomeBecomesTheResult) {
  const ProgramCase& c = GetParam();
  ::setenv("ZELMAPI_TEST_MODE", c.mode, 1);
  ::setenv("ZELMAPI_SENDMAIL_TIMEOUT", "1", 1);
  if (c.program != nullptr) ::setenv("ZELMAPI_SENDMAIL", c.program, 1);
  std::string body;
  // Every hundredth line, the first included, is a lone dot, so a program or provider that treats
  // it as the end would cut the body short.
  for (size_t line = 0; body.size() < c.bodyBytes; ++line)
    body += line % 100 == 0 ? ".\n" : "line " + std::to_string(line) + " of a long body\n";
  EXPECT_EQ(Send({{MAPI_TO, "a@example.org"}}, "Subject", body.c_str()), c.result);
  if (c.result == SUCCESS_SUCCESS) {
    EXPECT_EQ(Input(), "To: a@example.org\n" + MimeAndSubject("Subject") + body);
  }
}

// 16 << 20 is 16 MiB, far more than a pipe holds, so the provider cannot finish writing unless the
// program reads. The 10-byte cases fit into the buffer and test what happens after the writing.
INSTANTIATE_TEST_SUITE_P(
    Cases, Program,
    ::testing::Values(ProgramCase{"large_body_intact", "read", nullptr, 16 << 20, 0},
                      ProgramCase{"no_such_program", "read", "/nonexistent/sendmail", 10,
                                  MAPI_E_FAILURE},
                      ProgramCase{"exits_non_zero", "fail", nullptr, 10, MAPI_E_FAILURE},
                      ProgramCase{"killed", "signal", nullptr, 10, MAPI_E_FAILURE},
                      ProgramCase{"exits_unread", "ignore", nullptr, 16 << 20, MAPI_E_FAILURE},
                      ProgramCase{"closes_its_input", "close", nullptr, 16 << 20,
                                  MAPI_E_FAILURE},
                      ProgramCase{"past_the_time_limit", "hang", nullptr, 10, MAPI_E_FAILURE},
                      ProgramCase{"past_the_time_limit_writing", "hang", nullptr, 16 << 20,
                                  MAPI_E_FAILURE}),
    [](const auto& info) { return std::string(info.param.name); });

// msmtp as the sendmail program, relaying to smtp-sink on 127.0.0.1 with a
// sender of its own.
class EndToEnd : public ::testing::Test {
 protected:
  static constexpr const char* kProgramSender = "msmtp@example.org";

  void SetUp() override {
    using test::LocalSmtpServer;
    if (const std::string why = LocalSmtpServer::SkipReason(LocalSmtpServer::kSmtpSink);
        !why.empty())
      GTEST_SKIP() << why;
    if (::access("/usr/bin/msmtp", X_OK) != 0) GTEST_SKIP() << "msmtp is not installed";
    sink_ = std::make_unique<LocalSmtpServer>(LocalSmtpServer::kSmtpSink);
    ASSERT_TRUE(sink_->Running());
    dir_ = fs::temp_directory_path() / test::ProcessTestName("msmtp");
    fs::create_directories(dir_);
    // Written after the server has started, because only then is its port known.
    std::ofstream(dir_ / "msmtprc") << "account default\nhost 127.0.0.1\nport " << sink_->Port()
                                    << "\nfrom " << kProgramSender << "\nauth off\ntls off\n";
    fs::permissions(dir_ / "msmtprc", fs::perms::owner_read | fs::perms::owner_write);
    // The wrapper adds the configuration file to the arguments it is given. With exec, msmtp takes
    // the shell's place, and its exit status is what the provider sees.
    WriteScript(dir_ / "sendmail", "#!/bin/sh\nexec /usr/bin/msmtp -C '" +
                                       (dir_ / "msmtprc").string() + "' \"$@\"\n");
    ::setenv("ZELMAPI_SENDMAIL", (dir_ / "sendmail").c_str(), 1);
    ::unsetenv("ZELMAPI_SENDMAIL_TIMEOUT");
  }
  void TearDown() override {
    std::error_code ignored;
    // Still empty when SetUp skipped the test, since TearDown runs then too.
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  std::unique_ptr<test::LocalSmtpServer> sink_;
  fs::path dir_;
};

// A host in MAPI mode, through the shared library, the provider, msmtp and
// smtp-sink, all real.
TEST_F(EndToEnd, HostInMapiModeDelivers) {
  {
    test::LibraryExports lib;
    ASSERT_EQ(lib.Init(0), 1);
    ASSERT_EQ(lib.InitMAPI(ZELMAPI_SENDMAIL_PROVIDER, "", ""), 1);
    lib.SendPlainMailQueued("ann@example.org", "host@example.org", "MAPI on Linux",
                            "First line\r\n.\r\nLast line\r\n");
    EXPECT_TRUE(sink_->WaitForMails(1));
    lib.Done();
  }
  const auto mails = sink_->Mails();
  // Fatal, because the checks below index the first mail.
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].sender, kProgramSender);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"ann@example.org"});
  EXPECT_NE(mails[0].content.find("\nTo: ann@example.org\n"), std::string::npos)
      << mails[0].content;
  // One search across the end of the header: Subject must be its last line, and the body must
  // follow with its dot line neither doubled nor cut off.
  EXPECT_NE(mails[0].content.find("\nSubject: MAPI on Linux\n\nFirst line\n.\nLast line\n"),
            std::string::npos)
      << mails[0].content;
}

// Switching from SMTP to MAPI between two jobs: the first goes by SMTP
// with the job's sender, the second by MAPI with the program's own.
TEST_F(EndToEnd, SwitchFromSmtpToMapiBetweenTwoJobs) {
  {
    test::LibraryExports lib;
    ASSERT_EQ(lib.Init(0), 1);
    ASSERT_EQ(lib.InitSMTP("127.0.0.1", sink_->Port()), 1);
    lib.SendPlainMailQueued("ann@example.org", "host@example.org", "By SMTP", "One\r\n");
    // The first mail must have arrived before the switch, or it could still be waiting when the
    // transport changes.
    ASSERT_TRUE(sink_->WaitForMails(1));
    ASSERT_EQ(lib.InitMAPI(ZELMAPI_SENDMAIL_PROVIDER, "", ""), 1);
    lib.SendPlainMailQueued("bob@example.org", "host@example.org", "By MAPI", "Two\r\n");
    EXPECT_TRUE(sink_->WaitForMails(2));
    lib.Done();
  }
  // Keyed by recipient, so the order in which the mails are listed does not matter.
  std::map<std::string, std::string> senderByRecipient;
  for (const auto& mail : sink_->Mails())
    for (const auto& recipient : mail.recipients) senderByRecipient[recipient] = mail.sender;
  EXPECT_EQ(senderByRecipient, (std::map<std::string, std::string>{
                                   {"ann@example.org", "host@example.org"},
                                   {"bob@example.org", kProgramSender}}));
}

}  // namespace
}  // namespace zel
