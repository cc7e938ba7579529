// SPDX-License-Identifier: MIT
// The log's system-side ends on Linux: a real syslog datagram socket, a
// file appended to by several processes at once, and the checks on the
// dead-letter folder.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "library/delivery_log.h"
#include "platform/log_sink.h"
#include "platform/private_files.h"
#include "support/child_process.h"
#include "support/files_and_waiting.h"
#include "support/recording_transport.h"

namespace zel {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::ScratchFolder;
using test::TellParent;

// A listener on a private socket, as syslogd listens on /dev/log.
TEST(SystemLog, LinesReachTheSyslogSocketAsMailFacility) {
  const ScratchFolder dir("syslog");
  const std::string path = (dir / "log").string();
  const int listener = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  timeval limit{10, 0};
  ::setsockopt(listener, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  CDeliveryLog log(platform::OpenSystemLog(path));
  log.Write("sent mode=smtp server=127.0.0.1:25");
  log.Write("failed mode=smtp step=RCPT", true);
  char buffer[2048];
  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    const ssize_t n = ::recv(listener, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << "no datagram";
    got.emplace_back(buffer, static_cast<std::size_t>(n));
  }
  ::close(listener);
  const std::string ident = " zelmail[" + std::to_string(::getpid()) + "]: ";
  // <22>: facility mail (2) at info (6); <20>: at warning (4). syslog adds
  // its own time and host; the line carries the traditional time stamp.
  EXPECT_EQ(got[0].rfind("<22>", 0), 0u) << got[0];
  EXPECT_NE(got[0].find(ident + "sent mode=smtp server=127.0.0.1:25"), std::string::npos) << got[0];
  EXPECT_EQ(got[1].rfind("<20>", 0), 0u) << got[1];
  EXPECT_NE(got[1].find(ident + "failed mode=smtp step=RCPT"), std::string::npos) << got[1];
}

// The child's stderr goes to the parent, which reads what it said.
ZEL_CHILD_ROLE(syslog_without_daemon) {
  ::dup2(1, 2);
  CDeliveryLog log(platform::OpenSystemLog("/nonexistent/zelmail-log-socket"));
  for (int i = 0; i < 3; ++i) log.Write("sent mode=smtp");  // each returns at once
  test::TellParent("written");
  return 0;
}

TEST(SystemLog, NoDaemonIsSaidOnceOnStderrAndCostsNothing) {
  test::ChildProcess child("syslog_without_daemon");
  std::vector<std::string> lines;
  for (std::string line = child.ReadLine(); !line.empty() && line != "written"; line = child.ReadLine())
    lines.push_back(line);
  EXPECT_EQ(child.Wait(), 0);
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("no system log listens at /nonexistent/zelmail-log-socket"), std::string::npos)
      << lines[0];
}

ZEL_CHILD_ROLE(append_lines) {
  std::string why;
  auto log = CDeliveryLog::Open(args.at(0), why);
  if (!log) return 2;
  const std::string padding(200, 'x');
  for (int i = 0; i < 500; ++i) log->Write("sent n=" + args.at(1) + "-" + std::to_string(i) + " " + padding);
  return 0;
}

TEST(FileLog, SeveralProcessesAppendWholeLines) {
  const ScratchFolder dir("file-log");
  const std::string path = (dir / "delivery.log").string();
  std::vector<test::ChildProcess> children;
  for (const char* name : {"a", "b", "c"}) children.emplace_back("append_lines", std::vector<std::string>{path, name});
  for (auto& child : children) ASSERT_EQ(child.Wait(), 0);
  std::ifstream in(path);
  std::set<std::string> seen;
  const std::string padding(200, 'x');
  for (std::string line; std::getline(in, line);) {
    const std::size_t n = line.find("]: sent n=");
    ASSERT_NE(n, std::string::npos) << line;
    ASSERT_EQ(line.substr(line.size() - padding.size() - 1), " " + padding) << line;
    seen.insert(line.substr(n + 10, line.size() - padding.size() - 1 - (n + 10)));
  }
  EXPECT_EQ(seen.size(), 1500u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

ZEL_CHILD_ROLE(open_log) {
  std::string why;
  auto log = CDeliveryLog::Open(args.at(0), why);
  if (!log) {
    TellParent(why);
    return 1;
  }
  log->Write("sent mode=smtp opened");
  return 0;
}

// The log's path as another user could have set it up in a folder open to
// all (/tmp): each is refused, in a child that must not hang on it, and
// the file it points at is left as it was.
TEST(FileLog, OpensOnlyARegularFileOfTheUsersOwn) {
  const ScratchFolder dir("log-path");
  const passwd* nobody = ::getpwnam("nobody");
  const bool root = ::geteuid() == 0 && nobody != nullptr;
  const fs::path victim = dir / "victim";
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> setUp;
    const char* why;  // empty: opened
    bool rootOnly = false;
  };
  const Case cases[] = {
      {"a new file", [](const fs::path&) {}, ""},
      {"a link to a file of the user's", [&](const fs::path& p) { fs::create_symlink(victim, p); }, "a link"},
      {"a link to nothing yet", [&](const fs::path& p) { fs::create_symlink(dir / "made-by-them", p); }, "a link"},
      {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "not a regular file"},
      {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
      {"a file of the user's that anyone may write",
       [](const fs::path& p) {
         std::ofstream(p) << "";
         ::chmod(p.c_str(), 0666);
       },
       "writable by group or others"},
      {"another user's file, open to all",
       [&](const fs::path& p) {
         std::ofstream(p) << "";
         ::chmod(p.c_str(), 0666);
         if (::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) ADD_FAILURE() << "chown";
       },
       "owned by another user", true},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.rootOnly && !root) continue;
    std::ofstream(victim, std::ios::trunc) << "theirs\n";
    const fs::path path = dir / ("log" + std::to_string(++n));
    c.setUp(path);
    test::ChildProcess child("open_log", {path.string()});
    const std::string said = child.ReadLine(20000);
    const int code = child.Wait(20000);
    EXPECT_EQ(ReadFile(victim), "theirs\n") << c.name;
    EXPECT_FALSE(fs::exists(dir / "made-by-them")) << c.name;
    if (*c.why == '\0') {
      EXPECT_EQ(code, 0) << c.name << ": " << said;
      struct stat st {};
      ASSERT_EQ(::stat(path.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
      continue;
    }
    EXPECT_EQ(code, 1) << c.name << " (-1: it hung)";
    EXPECT_NE(said.find(c.why), std::string::npos) << c.name << ": " << said;
  }
}

// logrotate renames the log and the next line starts a new file at the
// path; one that another user put there instead is not written to.
TEST(FileLog, ALogRenamedAwayIsOpenedAgainByItsPath) {
  const ScratchFolder dir("log-rotate");
  const fs::path path = dir / "delivery.log";
  std::string why;
  auto log = CDeliveryLog::Open(path.string(), why);
  ASSERT_TRUE(log) << why;
  log->Write("sent n=1");
  fs::rename(path, dir / "delivery.log.1");
  log->Write("sent n=2");
  EXPECT_NE(ReadFile(dir / "delivery.log.1").find("sent n=1"), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "delivery.log.1").find("sent n=2"), std::string::npos);
  EXPECT_NE(ReadFile(path).find("sent n=2"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  fs::rename(path, dir / "delivery.log.2");
  std::ofstream(dir / "victim") << "theirs\n";
  fs::create_symlink(dir / "victim", path);
  log->Write("sent n=3");
  EXPECT_EQ(ReadFile(dir / "victim"), "theirs\n") << "a link planted at the path is not followed";
  EXPECT_NE(ReadFile(dir / "delivery.log.2").find("sent n=3"), std::string::npos) << "the open file takes the line";
}

// The dead-letter folder must be the user's own, and no link.
TEST(DeadLetterFolder, OnlyTheUsersOwnFolderTakesMail) {
  const ScratchFolder dir("dead-letter");
  std::string why;
  bool exists = false;

  const std::string made = (dir / "made").string();
  ASSERT_TRUE(platform::WriteFileAtomically(made, "one.eml", "text", why, exists)) << why;
  struct stat st {};
  ASSERT_EQ(::stat(made.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "a folder it makes is private";
  ASSERT_EQ(::stat((dir / "made" / "one.eml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(platform::WriteFileAtomically(made, "one.eml", "other", why, exists));
  EXPECT_TRUE(exists) << "a file already there is never replaced";
  EXPECT_EQ(ReadFile(dir / "made" / "one.eml"), "text");
  EXPECT_EQ(std::distance(fs::directory_iterator(made), fs::directory_iterator()), 1) << "no temporary left";

  fs::create_directory_symlink(made, dir / "link");
  EXPECT_FALSE(platform::WriteFileAtomically((dir / "link").string(), "two.eml", "text", why, exists));
  EXPECT_FALSE(platform::PreparePrivateDirectory((dir / "link").string(), why));

  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  EXPECT_FALSE(platform::PreparePrivateDirectory((dir / "open").string(), why));
  EXPECT_EQ(why, "writable by other users");

  if (::geteuid() == 0) {
    // As root a folder can be given away: one of another user's.
    fs::create_directory(dir / "theirs");
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    ::chmod((dir / "theirs").c_str(), 0700);
    EXPECT_FALSE(platform::WriteFileAtomically((dir / "theirs").string(), "three.eml", "text", why, exists));
    EXPECT_EQ(why, "not owned by this user");
  }
}

// Through the library object: the settings name a folder others may write
// to; the log says so at the start and for the mail it could not keep.
TEST(DeadLetterFolder, AFolderNotTheUsersIsRefusedAndLogged) {
  const ScratchFolder dir("dead-letter-open");
  fs::create_directory(dir / "open");
  ::chmod((dir / "open").c_str(), 0777);
  const fs::path log = dir / "delivery.log";
  const test::ScopedSettingsFile settings(dir / "zelmail.conf", "log = " + log.string() + "\ndead_letter_dir = " +
                                                                   (dir / "open").string() + "\n");
  test::RecordingTransport transport;
  std::string text;
  {
    test::TestLibrary library(transport);
    ASSERT_EQ(library.StartMailer(0), 1);
    library.QueueMail("ann@example.org", "host@example.org", "Trace", "body");
    library.StopMailer(true);  // the mail is dropped and logged before it returns
    test::WaitUntil(
        [&] {
          text = ReadFile(log);
          return text.find("dropped") != std::string::npos;
        },
        std::chrono::seconds(30));
  }
  EXPECT_NE(text.find("settings problem=\"dead_letter_dir " + (dir / "open").string() + ": writable by other users\""),
            std::string::npos) << text;
  EXPECT_NE(text.find("dropped reason=no-transport from=<host@example.org> to=<ann@example.org> "
                      "not-kept=\"writable by other users\""),
            std::string::npos) << text;
  EXPECT_TRUE(fs::is_empty(dir / "open"));
}

}  // namespace
}  // namespace zel
