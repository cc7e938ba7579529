// SPDX-License-Identifier: MIT
// Each line goes out in one write or one datagram, so lines of several
// threads and processes never interleave inside a line (O_APPEND makes
// every write land at the end of the file). Failures are ignored: a log
// that cannot be written must not hold up the mail.
#include "platform/log_sink.h"

#include <fcntl.h>
#include <sys/socket.h>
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

class FileLog final : public LogSink {
 public:
  explicit FileLog(int fd) : fd_(fd) {}
  ~FileLog() override { ::close(fd_); }
  void Write(std::string_view line, bool) override { WriteLine(fd_, line); }

 private:
  int fd_;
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  if (fd < 0) {
    why = std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<FileLog>(fd);
}

}  // namespace zel::platform
