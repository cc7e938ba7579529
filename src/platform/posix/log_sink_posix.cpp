// SPDX-License-Identifier: MIT
// Each line goes out in one write or one datagram, so lines of several
// threads and processes never interleave inside a line (O_APPEND makes
// every write land at the end of the file). Failures are ignored: a log
// that cannot be written must not hold up the mail.
#include "platform/log_sink.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/process_environment.h"
#include "platform/system.h"

namespace zel::platform {
namespace {

void WriteLine(int fd, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  ssize_t n;
  do {
    n = ::write(fd, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

class StandardErrorLog final : public LogSink {
 public:
  void Write(std::string_view line, bool) override { WriteLine(2, line); }
};

// The log's path may lie in a folder that others can write to (/tmp), so
// it is opened as if an attacker chose it: no link is followed (one planted
// there would have the host append to a file of the planter's choosing), a
// FIFO does not hold the opening (O_NONBLOCK), and what was opened is
// checked through its descriptor: a regular file of the user's own that
// nobody else may write. A new one is made 0600. -1 with `why`.
int OpenLogFile(const std::string& path, std::string& why, struct stat& st) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                        0600);
  if (fd < 0) {
    // ENXIO: a FIFO that nobody reads, or a device without its driver.
    why = errno == ELOOP ? "a link, which is not followed" : errno == ENXIO ? "not a regular file" : std::strerror(errno);
    return -1;
  }
  if (::fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "owned by another user";
  } else if ((st.st_mode & 022) != 0) {
    why = "writable by group or others";
  } else if (::fcntl(fd, F_SETFL, O_APPEND) != 0) {  // a regular file: writes may block again
    why = std::strerror(errno);
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

// A file the log appends to. When the path names another file than the
// one open (logrotate renamed it), the path is opened again, with the same
// checks, before the next line; one that cannot be is said once on stderr,
// and the lines go on to the file already open.
class FileLog final : public LogSink {
 public:
  FileLog(std::string path, int fd, const struct stat& st)
      : path_(std::move(path)), fd_(fd), device_(st.st_dev), inode_(st.st_ino) {}
  ~FileLog() override { ::close(fd_); }
  void Write(std::string_view line, bool) override {
    std::lock_guard lock(mutex_);
    ReopenIfMoved();
    WriteLine(fd_, line);
  }

 private:
  void ReopenIfMoved() {
    struct stat st {};
    if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) return;
    std::string why;
    const int fd = OpenLogFile(path_, why, st);
    if (fd < 0) {
      if (!told_) WriteLine(2, "zelmail: the log file " + path_ + " was moved and cannot be opened again: " + why);
      told_ = true;
      return;
    }
    ::close(fd_);
    fd_ = fd;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    told_ = false;
  }

  const std::string path_;
  std::mutex mutex_;  // the descriptor may change under a writer
  int fd_;
  dev_t device_;
  ino_t inode_;
  bool told_ = false;
};

// A client of the local syslog socket, written here rather than through
// syslog(3) so that the socket can be named (tests run a listener of their
// own) and a send never waits for a busy log daemon.
class SystemLog final : public LogSink {
 public:
  // A system without a log daemon (a container, a minimal install) would
  // lose every line without a word: that is said once on stderr, when the
  // log is opened, and the lines then go on being offered in case one
  // starts.
  explicit SystemLog(std::string path) : path_(std::move(path)) {
    std::lock_guard lock(mutex_);
    if (!Connect()) {
      WriteLine(2, "zelmail: log = syslog, but no system log listens at " + path_ +
                       " (no syslog daemon?): the delivery log's lines are lost; name a file or stderr instead");
    }
  }
  ~SystemLog() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool WantsPrefix() const override { return false; }

  void Write(std::string_view line, bool warning) override {
    // facility mail (2), severity warning (4) or info (6)
    std::string datagram = "<";
    datagram.append(std::to_string(2 * 8 + (warning ? 4 : 6))).append(">").append(Stamp());
    datagram.append(" zelmail[").append(std::to_string(ProcessId())).append("]: ").append(line);
    std::lock_guard lock(mutex_);
    // One new connection when the daemon has gone away and come back.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !Connect()) return;
      if (::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // a full daemon drops the line
      ::close(fd_);
      fd_ = -1;
    }
  }

 private:
  bool Connect() {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path_.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
      return false;
    }
    return true;
  }

  // The traditional syslog time stamp, in local time: "Dec 24 05:30:00".
  static std::string Stamp() {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    LocalTime t;
    if (!ToLocalTime(CurrentTimeSeconds(), t) || t.month < 0 || t.month > 11) t = LocalTime{};
    char text[32];
    std::snprintf(text, sizeof text, "%s %2d %02d:%02d:%02d", kMonths[t.month], t.day % 100,
                  t.hour % 100, t.minute % 100, t.second % 100);
    return text;
  }

  const std::string path_;
  std::mutex mutex_;
  int fd_ = -1;
};

}  // namespace

std::unique_ptr<LogSink> OpenStandardErrorLog() { return std::make_unique<StandardErrorLog>(); }

std::unique_ptr<LogSink> OpenSystemLog(const std::string& socketPath) {
  return std::make_unique<SystemLog>(socketPath);
}

std::unique_ptr<LogSink> OpenDebuggerLog() { return nullptr; }

std::unique_ptr<LogSink> OpenAppendLog(const std::string& path, std::string& why) {
  struct stat st {};
  const int fd = OpenLogFile(path, why, st);
  if (fd < 0) return nullptr;
  return std::make_unique<FileLog>(path, fd, st);
}

}  // namespace zel::platform
