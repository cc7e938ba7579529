/*
 * Runs smtp-sink as a child process and gives a test its port and the mails it stores. The
 * constructor makes a directory, sets an inotify watch on it, starts the program and then polls
 * /proc until the child's listening socket shows up. WaitForMail sleeps on that watch and reads
 * the file an event names. A failed start is reported as a test failure and leaves the port at 0,
 * so callers check SkipReason first.
 */
#include "mapi/smtp_sink.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zel::test {
namespace {

namespace fs = std::filesystem;
constexpr const char* kSmtpSink = "/usr/sbin/smtp-sink";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The port of the listening TCP socket that process `pid` holds; 0 while
// there is none. The kernel's socket table names each socket's inode.
unsigned ListeningPort(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  std::vector<std::string> inodes;
  // With an error code, a process that is already gone gives an empty range instead of an
  // exception, and the result is 0.
  for (const auto& fd : fs::directory_iterator(proc + "/fd", ec)) {
    const std::string target = fs::read_symlink(fd.path(), ec).string();
    // "socket:[12345]" has 14 characters: skipping 8 and keeping 14 - 9 = 5 leaves "12345".
    if (target.rfind("socket:[", 0) == 0) inodes.push_back(target.substr(8, target.size() - 9));
  }
  std::istringstream table(ReadFile(proc + "/net/tcp"));
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> inode;
    if (state != "0A") continue;  // listening
    // The table covers the whole network namespace, so only the inode ties a row to this process.
    // The port is in hex after the colon: "0100007F:1F90" gives 8080.
    for (const auto& i : inodes)
      if (i == inode) return static_cast<unsigned>(std::stoul(local.substr(local.find(':') + 1),
                                                              nullptr, 16));
  }
  return 0;
}

}  // namespace

std::string SmtpSink::SkipReason() {
  if (::geteuid() != 0) return "smtp-sink needs root";
  if (::access(kSmtpSink, X_OK) != 0) return "Postfix is not installed (.ci/install-deps)";
  return {};
}

SmtpSink::SmtpSink() {
  // A writable array, because mkdtemp puts the final name in place of the X's.
  char dir[] = "/tmp/zelmail-mapi-sink.XXXXXX";
  const passwd* nobody = ::getpwnam("nobody");
  if (::mkdtemp(dir) == nullptr || nobody == nullptr ||
      ::chown(dir, nobody->pw_uid, nobody->pw_gid) != 0) {
    ADD_FAILURE() << "cannot make a directory for smtp-sink";
    return;
  }
  dir_ = dir;
  // Watched from the start, so no finished mail goes unseen.
  watch_ = ::inotify_init1(IN_CLOEXEC);
  // A file is reported when its writer closes it, so it is complete when read. Without a watch,
  // WaitForMail returns empty at once.
  if (watch_ >= 0 && ::inotify_add_watch(watch_, dir, IN_CLOSE_WRITE) < 0) {
    ::close(watch_);
    watch_ = -1;
  }
  sink_ = std::make_unique<ChildProcess>(ChildProcess::Program(
      kSmtpSink, {"-u", "nobody", "-d", dir_ + "/%H%M%S.", "127.0.0.1:0", "10"}));
  // smtp-sink says nothing once it listens: look for its socket, for 20 s
  // at most.
  for (int i = 0; i < 2000 && port_ == 0; ++i) {
    port_ = ListeningPort(sink_->Pid());
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port_ == 0) ADD_FAILURE() << "smtp-sink does not listen";
}

SmtpSink::~SmtpSink() {
  // The program stops first, so it cannot add files while the directory is being removed.
  sink_.reset();
  if (watch_ >= 0) ::close(watch_);
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

std::string SmtpSink::WaitForMail() {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (watch_ >= 0) {
    // Worked out anew in each round, so the 30 s hold for the whole wait and not for each event.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{watch_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    alignas(inotify_event) char events[4096];
    const ssize_t n = ::read(watch_, events, sizeof events);
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      if (event->len > 0) return ReadFile(fs::path(dir_) / event->name);
      // Records vary in length: the name's bytes, counted by len, follow the fixed part.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return {};
}

}  // namespace zel::test
