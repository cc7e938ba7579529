// SPDX-License-Identifier: MIT
// The spool against real servers: a mail that fails for now is kept in
// spool_dir and tried again by the worker, in this process or another one
// that shares the folder, until it goes, is refused for good or is given
// up; each mail arrives once, with the bytes of its first try. Processes
// that are killed while they hold entries lose none of them.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "library/spool.h"
#include "library/system_transport.h"
#include "support/child_process.h"
#include "support/earlier_records.h"
#include "support/environment.h"
#include "support/files_and_waiting.h"
#include "support/loopback_socket.h"
#include "support/recording_transport.h"
#include "support/scripted_smtp_server.h"
#include "support/smtp_servers.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::LocalSmtpServer;
using test::ReadFile;

constexpr SmtpTimings kShort{std::chrono::milliseconds(5000), std::chrono::milliseconds(2000),
                             std::chrono::milliseconds(5000)};

// A port nobody listens on, for a server that is down, then up.
// A port that refuses connections: bound but not listening, and held so
// that no other test's server takes it while the outage lasts. Release()
// hands it to the server that ends the outage.
class ClosedPort {
 public:
  ClosedPort() : socket_(test::loopback::Bind(&port_)) {}
  ~ClosedPort() { Release(); }
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  unsigned Port() const { return port_; }
  void Release() {
    if (held_) test::loopback::Close(socket_);
    held_ = false;
  }

 private:
  unsigned port_ = 0;
  test::loopback::Socket socket_;
  bool held_ = true;
};

std::size_t Entries(const fs::path& dir) {
  std::size_t n = 0;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ".mail" ? 1 : 0;
  return n;
}

std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> files;
  if (fs::is_directory(dir))
    for (const auto& e : fs::directory_iterator(dir))
      if (e.is_regular_file()) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

class Spool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const std::string why = LocalSmtpServer::SkipReason(LocalSmtpServer::kAiosmtpd); !why.empty())
      GTEST_SKIP() << why;
  }
  void Settings(const std::string& extra) {
    settings_.Write("log = " + log_.string() + "\ndead_letter_dir = " + dead_.string() + "\nspool_dir = " +
                    spool_.string() + "\nretry_first = 1s\nretry_max = 2s\n" + extra);
  }
  std::vector<std::string> Lines(const std::string& event) const {
    std::vector<std::string> found;
    std::istringstream in(ReadFile(log_));
    for (std::string line; std::getline(in, line);)
      if (line.find("]: " + event + " ") != std::string::npos) found.push_back(line);
    return found;
  }
  std::string Config() const { return (dir_ / "zelmail.conf").string(); }
  bool SpoolEmpties(std::chrono::seconds limit = std::chrono::seconds(60)) const {
    return test::WaitUntil([&] { return Entries(spool_) == 0; }, limit);
  }

  test::ScratchFolder dir_{"spool"};
  fs::path log_ = dir_ / "delivery.log";
  fs::path dead_ = dir_ / "dead";
  fs::path spool_ = dir_ / "spool";
  test::ScopedSettingsFile settings_{dir_ / "zelmail.conf", ""};
};

// The server is down when the mails are queued and comes up on the same
// port: every mail arrives once, on a retry.
TEST_F(Spool, OutageThenEveryMailArrivesOnce) {
  Settings("");
  ClosedPort closed;
  const unsigned port = closed.Port();
  CSystemTransport transport(kShort);
  test::TestLibrary library(transport);
  ASSERT_EQ(library.StartMailer(0), 1);
  ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", port), 1);
  for (int i = 0; i < 5; ++i) library.QueueMail("ann@example.org", "host@example.org", ("outage " + std::to_string(i)).c_str(), "text\n");
  // A retry's own failed line may come before the last first try's when
  // the machine is slow, and says where the entry stays too: the first
  // tries are the ones spooled after one attempt.
  const auto firstTries = [&] {
    std::size_t n = 0;
    for (const std::string& line : Lines("failed"))
      n += line.find(" spooled=") != std::string::npos && line.find(" attempts=1 ") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(test::WaitUntil([&] { return firstTries() >= 5; }, std::chrono::seconds(30)));
  EXPECT_EQ(firstTries(), 5u);
  EXPECT_EQ(Entries(spool_), 5u);
  for (const std::string& line : Lines("failed")) EXPECT_NE(line.find(" class=transient "), std::string::npos) << line;

  closed.Release();
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink, "127.0.0.1", port);
  ASSERT_TRUE(sink.Running());
  ASSERT_TRUE(SpoolEmpties());
  library.StopMailer(true);
  ASSERT_TRUE(sink.WaitForMails(5));
  std::multiset<std::string> subjects;
  for (const auto& mail : sink.Mails()) {
    const std::size_t at = mail.content.find("\nSubject: ");
    subjects.insert(mail.content.substr(at + 10, mail.content.find('\n', at + 1) - at - 10));
  }
  EXPECT_EQ(subjects.size(), 5u);
  EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()).size(), 5u) << "each once";
  EXPECT_TRUE(Files(dead_).empty());
  EXPECT_EQ(Lines("sent").size(), 5u);
}

// One of three recipients greylisted (451), one refused for good (550), one
// taken: the 451 one alone is tried again and gets the very bytes of the
// first try (its line over 998 octets quoted-printable, as the header
// says); the 550 one is kept as a dead letter, once.
TEST_F(Spool, OnlyWhatFailedForNowIsTriedAgain) {
  Settings("");
  LocalSmtpServer server(LocalSmtpServer::kAiosmtpd, "127.0.0.1", 0, "bob", "cy");
  ASSERT_TRUE(server.Running());
  CSystemTransport transport(kShort);
  {
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", server.Port()), 1);
    library.QueueMail("Ann <ann@example.org>;bob@example.org;Cy <cy@example.org>", "host@example.org", "three",
                      ("line\n.\n" + std::string(1200, 'x') + "\n").c_str());
    ASSERT_TRUE(server.WaitForMails(2));
    ASSERT_TRUE(SpoolEmpties());
  }
  const auto mails = server.Mails();
  ASSERT_EQ(mails.size(), 2u);
  EXPECT_EQ(mails[0].recipients, std::vector<std::string>{"ann@example.org"});
  EXPECT_EQ(mails[1].recipients, std::vector<std::string>{"cy@example.org"});
  EXPECT_EQ(mails[1].content, mails[0].content) << "the retry sends the first try's bytes";
  EXPECT_NE(mails[1].content.find("Content-Transfer-Encoding: quoted-printable"), std::string::npos);
  EXPECT_EQ(mails[1].content.find(std::string(1200, 'x')), std::string::npos) << "no line over 998 octets";
  EXPECT_NE(mails[1].content.find("\r\nTo: Ann <ann@example.org>,<bob@example.org>,Cy <cy@example.org>\r\n"),
            std::string::npos)
      << mails[1].content;

  const auto dead = Files(dead_);
  ASSERT_EQ(dead.size(), 1u);
  const std::string kept = ReadFile(dead[0]);
  EXPECT_EQ(kept.rfind("X-ZELMail-Record: 1\r\nX-ZELMail-Envelope-From: <host@example.org>\r\nX-ZELMail-Envelope-To: <bob@example.org>\r\n"
                       "X-ZELMail-Failure: step=RCPT rcpt=<bob@example.org> reply=\"550 5.1.1",
                       0),
            0u)
      << kept;
  const auto refused = Lines("refused");
  ASSERT_EQ(refused.size(), 2u);
  EXPECT_NE(refused[0].find("class=permanent dsn=5.1.1"), std::string::npos) << refused[0];
  EXPECT_NE(refused[1].find("class=transient dsn=4.7.1"), std::string::npos) << refused[1];
  const auto sent = Lines("sent");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[0].find(" spooled="), std::string::npos) << sent[0];
  EXPECT_NE(sent[1].find(" to=<cy@example.org> spool="), std::string::npos) << sent[1];
}

// A connection lost after the final dot: the server may have the mail. It
// is kept for another try all the same, and the log says it may arrive
// twice.
TEST_F(Spool, AMailLostAfterTheDotIsKeptWithAWarningOfTwoCopies) {
  settings_.Write("log = " + log_.string() + "\nspool_dir = " + spool_.string() + "\nretry_first = 1h\n");
  test::ScriptedSmtpServer server(test::AnswerAt(test::AcceptingScript(1), 5, {test::HangUp()}, true));
  {
    CSystemTransport transport(kShort);
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", server.Port()), 1);
    library.QueueMail("ann@example.org", "host@example.org", "after the dot", "text\n");
  }
  server.Finish();
  const auto failed = Lines("failed");
  ASSERT_EQ(failed.size(), 1u) << ReadFile(log_);
  EXPECT_NE(failed[0].find(" step=dot "), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(" class=unknown"), std::string::npos) << failed[0];
  EXPECT_NE(failed[0].find(" note=\"the server may have the mail: it may arrive twice\""), std::string::npos)
      << failed[0];
  EXPECT_EQ(Entries(spool_), 1u);
}

// Past retry_give_up the entry goes to the dead letters with every failure
// it met, and the log says so.
TEST_F(Spool, GivesUpIntoTheDeadLetters) {
  Settings("retry_give_up = 2s\n");
  ClosedPort closed;
  const unsigned port = closed.Port();
  CSystemTransport transport(kShort);
  test::TestLibrary library(transport);
  ASSERT_EQ(library.StartMailer(0), 1);
  ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", port), 1);
  library.QueueMail("ann@example.org", "host@example.org", "given up", "text\n");
  ASSERT_TRUE(test::WaitUntil([&] { return !Lines("gave-up").empty(); }, std::chrono::seconds(30)));
  library.StopMailer(true);
  EXPECT_EQ(Entries(spool_), 0u);
  const auto dead = Files(dead_);
  ASSERT_EQ(dead.size(), 1u);
  const std::string kept = ReadFile(dead[0]);
  EXPECT_NE(kept.find("X-ZELMail-Failure: step=connect reply=\"Unable to connect to server\" class=transient\r\n"),
            std::string::npos)
      << kept;
  EXPECT_NE(kept.find("X-ZELMail-Failure: gave-up attempts="), std::string::npos) << kept;
  EXPECT_NE(kept.find("\r\nSubject: given up\r\n"), std::string::npos) << kept;
  EXPECT_NE(Lines("gave-up")[0].find(" kept=" + dead[0].string()), std::string::npos) << Lines("gave-up")[0];
  // Tried once more past its give-up time, each retry saying why it failed
  // as a first try does.
  std::size_t retries = 0;
  for (const std::string& line : Lines("failed")) {
    if (line.find(" spool=") == std::string::npos) continue;
    ++retries;
    EXPECT_NE(line.find(" why=\"127.0.0.1:" + std::to_string(port) + ": Connection refused\""), std::string::npos)
        << line;
  }
  EXPECT_GE(retries, 1u);
}

// An entry that is not whole, not an entry at all, of a record version
// this code does not know, or larger than any entry (never read whole), is
// put aside in bad/, never deleted, and the rest go on; an entry of an
// earlier release goes. A killed writer's temporary file older than a day
// is removed when the folder is opened, a fresh one is left to its writer.
TEST_F(Spool, UnreadableEntriesGoToBad) {
  Settings("");
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink);
  ASSERT_TRUE(sink.Running());
  fs::create_directories(spool_);
  fs::permissions(spool_, fs::perms::owner_all, fs::perm_options::replace);
  // Written by an earlier release: no version line, no sign-in.
  const std::string good = test::EarlierSpoolEntry(sink.Port(), "good", std::time(nullptr));
  std::ofstream(spool_ / "1-good.mail", std::ios::binary) << good;
  std::ofstream(spool_ / "2-truncated.mail", std::ios::binary) << good.substr(0, good.size() - 3);
  std::ofstream(spool_ / "3-garbled.mail", std::ios::binary) << "\x01\x02 not an entry\r\n\r\n";
  const std::string future = "X-ZELMail-Record: 2\r\n" + good;
  std::ofstream(spool_ / "4-future.mail", std::ios::binary) << future;
  // Sparse: the size of one, none of the disk.
  std::ofstream(spool_ / "5-huge.mail", std::ios::binary) << "X";
  fs::resize_file(spool_ / "5-huge.mail", kMaxRecordBytes + 1);
  std::ofstream(spool_ / ".6-killed.mail.tmp", std::ios::binary) << good.substr(0, 40);
  fs::last_write_time(spool_ / ".6-killed.mail.tmp", fs::file_time_type::clock::now() - std::chrono::hours(25));
  std::ofstream(spool_ / ".7-writing.mail.1.new", std::ios::binary) << good.substr(0, 40);
  for (const char* name : {"1-good.mail", "2-truncated.mail", "3-garbled.mail", "4-future.mail", "5-huge.mail",
                           ".6-killed.mail.tmp", ".7-writing.mail.1.new"})
    fs::permissions(spool_ / name, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  {
    CSystemTransport transport(kShort);
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", sink.Port()), 1);
    ASSERT_TRUE(SpoolEmpties());
    ASSERT_TRUE(sink.WaitForMails(1));
  }
  EXPECT_EQ(ReadFile(spool_ / "bad" / "2-truncated.mail"), good.substr(0, good.size() - 3));
  EXPECT_TRUE(fs::exists(spool_ / "bad" / "3-garbled.mail"));
  EXPECT_EQ(ReadFile(spool_ / "bad" / "4-future.mail"), future) << "put aside as it was";
  EXPECT_EQ(fs::file_size(spool_ / "bad" / "5-huge.mail"), kMaxRecordBytes + 1);
  const auto bad = Lines("spool-bad");
  ASSERT_EQ(bad.size(), 4u) << ReadFile(log_);
  EXPECT_NE(bad[0].find("entry=2-truncated.mail why=\"the mail is"), std::string::npos) << bad[0];
  EXPECT_NE(bad[2].find("entry=4-future.mail why=\"record version 2, not 1\""), std::string::npos) << bad[2];
  EXPECT_NE(bad[3].find("entry=5-huge.mail why=\"larger than "), std::string::npos) << bad[3];
  EXPECT_EQ(sink.Count(), 1u);
  EXPECT_FALSE(fs::exists(spool_ / ".6-killed.mail.tmp"));
  EXPECT_TRUE(fs::exists(spool_ / ".7-writing.mail.1.new"));
  ASSERT_EQ(Lines("spool-cleaned").size(), 1u);
  EXPECT_NE(Lines("spool-cleaned")[0].find(" stale-temporaries=1"), std::string::npos) << Lines("spool-cleaned")[0];
}

// A full disk under the spool (a 64 KiB tmpfs): the mail goes to the dead
// letters when they can be written, else the log says it is lost; the
// host is held up by neither. Root alone may mount one.
TEST_F(Spool, AFullDiskCostsTheSpoolNotTheHost) {
  const fs::path small = dir_ / "small";
  fs::create_directories(small);
  if (::geteuid() != 0 ||
      test::ChildProcess::Program("/bin/mount", {"-t", "tmpfs", "-o", "size=64k,mode=0700", "tmpfs", small.string()})
              .Wait() != 0)
    GTEST_SKIP() << "no tmpfs of our own here";
  struct Unmount {
    std::string path;
    ~Unmount() { test::ChildProcess::Program("/bin/umount", {path}).Wait(); }
  } unmount{small.string()};
  std::string big;
  while (big.size() < 200 * 1024) big += std::string(70, 'x') + "\n";
  ClosedPort closed;
  const unsigned port = closed.Port();
  const auto send = [&] {
    CSystemTransport transport(kShort);
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    ASSERT_EQ(library.ConfigureSmtp("127.0.0.1", port), 1);
    library.QueueMail("ann@example.org", "host@example.org", "too big for the spool", big.c_str());
    library.StopMailer(true);
  };
  const std::string spool = "spool_dir = " + (small / "spool").string() + "\nspool = all\nlog = " + log_.string();
  settings_.Write(spool + "\ndead_letter_dir = " + dead_.string() + "\n");
  send();
  ASSERT_EQ(Lines("not-spooled").size(), 1u) << ReadFile(log_);  // at queuing
  EXPECT_NE(Lines("not-spooled")[0].find("No space left on device"), std::string::npos) << Lines("not-spooled")[0];
  ASSERT_EQ(Lines("failed").size(), 1u);
  EXPECT_NE(Lines("failed")[0].find(" not-spooled=\"cannot write the file: No space left on device\" kept="),
            std::string::npos)
      << Lines("failed")[0];
  EXPECT_EQ(Files(dead_).size(), 1u);

  settings_.Write(spool + "\ndead_letter_dir = " + (small / "dead").string() + "\n");
  send();
  ASSERT_EQ(Lines("failed").size(), 2u);
  EXPECT_NE(Lines("failed")[1].find(" lost"), std::string::npos) << Lines("failed")[1];
  EXPECT_EQ(Entries(small / "spool"), 0u);
}

// Started in another process: a host that queues `count` mails (with
// `spool = all` they are on disk before each call returns), says so, and
// goes on delivering until the parent says "stop" (or kills it).
ZEL_CHILD_ROLE(spool_host) {
  test::SetEnvironment("ZELMAIL_CONFIG", args.at(2));  // the test's own settings: children start hermetic
  CSystemTransport transport(kShort);
  test::TestLibrary library(transport);
  if (library.StartMailer(0) != 1) return 1;
  const int count = std::stoi(args.at(1));
  // Retries go only to the server the host sends to.
  if (library.ConfigureSmtp("127.0.0.1", static_cast<unsigned>(std::stoul(args.at(0)))) != 1) return 1;
  for (int i = 0; i < count; ++i)
    library.QueueMail("ann@example.org", "host@example.org", ("mail " + std::to_string(i)).c_str(), "text\n");
  test::TellParent("queued");
  test::HearFromParent();
  library.StopMailer(true);
  return 0;
}

std::multiset<std::string> Subjects(const LocalSmtpServer& server) {
  std::multiset<std::string> subjects;
  for (const auto& mail : server.Mails()) {
    const std::size_t at = mail.content.find("Subject: ");
    subjects.insert(mail.content.substr(at + 9, mail.content.find_first_of("\r\n", at) - at - 9));
  }
  return subjects;
}

// Two processes on one spool with 100 entries due: each entry is sent by
// one of them, once.
TEST_F(Spool, TwoProcessesSendEachEntryOnce) {
  Settings("");
  ClosedPort closed;
  const unsigned port = closed.Port();
  {
    test::ChildProcess writer("spool_host", {std::to_string(port), "100", Config()});
    ASSERT_EQ(writer.ReadLine(), "queued");
    ASSERT_TRUE(test::WaitUntil([&] { return Entries(spool_) == 100; }, std::chrono::seconds(60)))
        << Entries(spool_) << " entries\n" << ReadFile(log_).substr(0, 3000);
    writer.WriteLine("stop");
    ASSERT_EQ(writer.Wait(), 0);
  }
  closed.Release();
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink, "127.0.0.1", port);
  ASSERT_TRUE(sink.Running());
  // Written at once, so that both are due for the next try together.
  test::ChildProcess one("spool_host", {std::to_string(port), "0", Config()}),
      two("spool_host", {std::to_string(port), "0", Config()});
  ASSERT_EQ(one.ReadLine(), "queued");
  ASSERT_EQ(two.ReadLine(), "queued");
  ASSERT_TRUE(SpoolEmpties());
  one.WriteLine("stop");
  two.WriteLine("stop");
  EXPECT_EQ(one.Wait(), 0);
  EXPECT_EQ(two.Wait(), 0);
  ASSERT_TRUE(sink.WaitForMails(100));
  const auto subjects = Subjects(sink);
  EXPECT_EQ(subjects.size(), 100u);
  EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()).size(), 100u) << "each entry once";
}

// spool = all: a host killed right after queuing 50 mails, while it holds
// their claims, loses none: the next host sends the rest, each mail at most
// once more than it was.
TEST_F(Spool, AHostKilledAfterQueuingLosesNothing) {
  Settings("spool = all\n");
  LocalSmtpServer sink(LocalSmtpServer::kSmtpSink);
  ASSERT_TRUE(sink.Running());
  {
    test::ChildProcess host("spool_host", {std::to_string(sink.Port()), "50", Config()});
    ASSERT_EQ(host.ReadLine(), "queued");
    host.Kill();
    host.Wait();
  }
  const std::size_t before = sink.Count();
  test::ChildProcess next("spool_host", {std::to_string(sink.Port()), "0", Config()});
  ASSERT_EQ(next.ReadLine(), "queued");
  ASSERT_TRUE(SpoolEmpties());
  next.WriteLine("stop");
  EXPECT_EQ(next.Wait(), 0);
  ASSERT_TRUE(sink.WaitForMails(50));
  const auto subjects = Subjects(sink);
  EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()).size(), 50u) << "every mail arrived";
  EXPECT_LE(subjects.size(), 51u) << "at most the one in hand twice; " << before << " went before the kill";
}

}  // namespace
}  // namespace zel
