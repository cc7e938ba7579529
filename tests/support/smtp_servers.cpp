// SPDX-License-Identifier: MIT

#include "support/smtp_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSmtpSinkProgram = "/usr/sbin/smtp-sink";
constexpr const char* kPython = "/usr/bin/python3";
constexpr int kPortAttempts = 10;

// Expects a bare address without a port, since a colon is what marks IPv6 here.
bool IsV6(const std::string& address) { return address.find(':') != std::string::npos; }

// A port that was free on `address` a moment ago; 0 when none could be had.
unsigned FreePort(const std::string& address) {
  // The zeroed storage leaves the port at 0, which asks the kernel to choose one; getsockname()
  // then reads it back.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (IsV6(address)) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
    a->sin6_family = AF_INET6;
    // The text of `address` only selects the family. The socket is bound to that family's loopback
    // address.
    a->sin6_addr = in6addr_loopback;
    length = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&storage);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof *a;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Without support for the address family this yields 0, which SkipReason() reports as a missing
  // address.
  if (fd < 0) return 0;
  unsigned port = 0;
  auto* any = reinterpret_cast<sockaddr*>(&storage);
  if (::bind(fd, any, length) == 0 && ::getsockname(fd, any, &length) == 0)
    port = ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
  ::close(fd);
  // The port is free again once the socket is closed, so another process may take it before the
  // caller's server does.
  return port;
}

// Some socket listens on `port` of the loopback address, as the kernel lists it.
bool ListeningOn(const std::string& address, unsigned port) {
  std::ifstream table(IsV6(address) ? "/proc/net/tcp6" : "/proc/net/tcp");
  char wanted[48];
  std::snprintf(wanted, sizeof wanted, "%s:%04X",
                IsV6(address) ? "00000000000000000000000001000000" : "0100007F", port);
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    // State 0A is a listening socket. An established connection on the same local port has another
    // state and does not count.
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

std::vector<fs::path> Files(const fs::path& dir, const std::string& extension) {
  std::vector<fs::path> files;
  // With the error code a directory that does not exist yet gives an empty list instead of an
  // exception.
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec))
    if (entry.is_regular_file() && (extension.empty() || entry.path().extension() == extension))
      files.push_back(entry.path());
  // Directory iteration has no defined order; sorting gives Mails() its file name order.
  std::sort(files.begin(), files.end());
  return files;
}

// "X-Mail-Args: <a@b> SIZE=9" gives "a@b", and the empty sender "<>" gives an empty string. When
// either mark is missing the whole text comes back.
std::string Between(const std::string& text, char open, char close) {
  const auto a = text.find(open);
  const auto b = text.find(close, a == std::string::npos ? 0 : a);
  if (a == std::string::npos || b == std::string::npos) return text;
  return text.substr(a + 1, b - a - 1);
}

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

// An smtp-sink dump: its X- records, its Received: field, the mail, and
// one empty line.
StoredMail ParseSinkDump(const std::string& dump) {
  StoredMail mail;
  // `at` stands at the start of a line throughout; line() reads that line without moving it.
  std::size_t at = 0;
  auto line = [&] { return dump.substr(at, dump.find('\n', at) - at); };
  for (; at < dump.size() && StartsWith(line(), "X-"); at = dump.find('\n', at) + 1) {
    if (StartsWith(line(), "X-Mail-Args: ")) mail.sender = Between(line(), '<', '>');
    if (StartsWith(line(), "X-Rcpt-Args: ")) mail.recipients.push_back(Between(line(), '<', '>'));
  }
  if (at < dump.size() && StartsWith(line(), "Received: ")) {
    // Skips the Received: line and its folded continuation lines, which begin with a tab or a
    // space.
    do at = dump.find('\n', at) + 1;
    while (at < dump.size() && (dump[at] == '\t' || dump[at] == ' '));
  }
  mail.content = dump.substr(at);
  // Takes off just the one line end the dump adds, so empty lines that belong to the mail survive.
  if (!mail.content.empty() && mail.content.back() == '\n') mail.content.pop_back();
  return mail;
}

// tools/dump-smtp-server.py's envelope file: "MAIL FROM:a" and "RCPT TO:b" lines.
void ParseEnvelope(const std::string& envelope, StoredMail* mail) {
  std::istringstream lines(envelope);
  for (std::string l; std::getline(lines, l);) {
    // 10 is the length of "MAIL FROM:" and 8 that of "RCPT TO:". Lines that match none of the
    // three tests are passed over.
    if (StartsWith(l, "MAIL FROM:")) mail->sender = l.substr(10);
    if (StartsWith(l, "RCPT TO:")) mail->recipients.push_back(l.substr(8));
    if (l == "TLS RESUMED:yes") mail->tlsResumed = true;
  }
}

// smtp-sink makes a mail's file at MAIL FROM and writes it at the final
// ".", so a file it still holds open is a mail in progress, not one stored.
// The files are listed before the open ones: a file made after its open
// descriptors were read would otherwise count as stored while it is written.
std::vector<fs::path> FinishedSinkDumps(const std::string& dir, pid_t sink) {
  std::vector<fs::path> files = Files(dir, "");
  std::vector<fs::path> open;  // names only: the dump names are unique
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(sink) + "/fd", ec)) {
    // A descriptor may be closed between the listing and this read; its link then fails to resolve
    // and is skipped.
    const fs::path target = fs::read_symlink(fd.path(), ec);
    if (!ec) open.push_back(target.filename());
  }
  std::erase_if(files, [&](const fs::path& f) {
    return std::find(open.begin(), open.end(), f.filename()) != open.end();
  });
  return files;
}

}  // namespace

std::string LocalSmtpServer::SkipReason(Kind kind, const std::string& address) {
  if (FreePort(address) == 0) return "no " + address + " on this machine";
  if (kind == kSmtpSink && ::access(kSmtpSinkProgram, X_OK) != 0)
    return "smtp-sink is not installed (.ci/install-deps)";
  if (kind == kAiosmtpd) {
    // Asks the interpreter itself, as the module may be missing although Python is there. Any exit
    // code but 0, or no exit within 30 s, counts as not installed.
    auto probe = ChildProcess::Program(kPython, {"-c", "import aiosmtpd"});
    if (probe.Wait(30000) != 0) return "aiosmtpd is not installed for /usr/bin/python3 (.ci/install-deps)";
  }
  return {};
}

LocalSmtpServer::LocalSmtpServer(Kind kind, const std::string& address, unsigned port,
                                 const std::string& refuse, const std::string& greylist,
                                 const std::vector<std::string>& extra)
    : kind_(kind) {
  // A writable array, because mkdtemp() replaces the X's in place with the name it made.
  char dir[] = "/tmp/zelmail-smtp.XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "cannot make a mail directory";
    return;
  }
  dir_ = dir;
  // `port` reaches only smtp-sink, while `refuse`, `greylist` and `extra` reach only aiosmtpd.
  // When the start fails port_ stays 0, and so Running() is false.
  const bool started = kind == kSmtpSink ? StartSmtpSink(address, port) : StartAiosmtpd(address, refuse, greylist, extra);
  if (!started) ADD_FAILURE() << (kind == kSmtpSink ? "smtp-sink" : "aiosmtpd") << " did not start on " << address;
}

LocalSmtpServer::~LocalSmtpServer() {
  // The server is stopped before its directory goes, so that it cannot write files there during
  // the removal.
  child_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

// smtp-sink cannot bind port 0 and say which port it got, so a port that
// was free a moment ago is tried, and another if someone took it meanwhile.
// A port the caller chose is tried once.
bool LocalSmtpServer::StartSmtpSink(const std::string& address, unsigned wanted) {
  std::vector<std::string> args;
  if (::geteuid() == 0) {
    // As root it drops to "nobody" once its socket is open.
    const passwd* nobody = ::getpwnam("nobody");
    // The directory was made by root with access for its owner alone, so "nobody" must own it to
    // write the dumps.
    if (nobody == nullptr || ::chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return false;
    args = {"-u", "nobody"};
  }
  // The dump names start with the time of day and smtp-sink adds a suffix of its own, so mails
  // within one second are not sorted by arrival. The empty string is the place of the address and
  // port, filled in at each attempt; "10" is the backlog.
  args.insert(args.end(), {"-d", dir_ + "/%H%M%S.", "", "10"});
  for (int attempt = 0; attempt < (wanted != 0 ? 1 : kPortAttempts); ++attempt) {
    const unsigned port = wanted != 0 ? wanted : FreePort(address);
    if (port == 0) return false;
    args[args.size() - 2] = (IsV6(address) ? "[" + address + "]" : address) + ":" + std::to_string(port);
    child_ = std::make_unique<ChildProcess>(ChildProcess::Program(kSmtpSinkProgram, args));
    bool ended = false;
    const bool up = WaitUntil(
        [&] {
          // Wait(0) only polls, and -1 means the child still runs. A child that could not bind its
          // port exits, which ends the wait early instead of using up the 10 s.
          ended = child_->Wait(0) != -1;
          return ended || ListeningOn(address, port);
        },
        std::chrono::seconds(10));
    if (up && !ended) {
      port_ = port;
      return true;
    }
    child_.reset();
  }
  return false;
}

bool LocalSmtpServer::StartAiosmtpd(const std::string& address, const std::string& refuse,
                                    const std::string& greylist, const std::vector<std::string>& extra) {
  const std::string portFile = dir_ + "/port";
  // The server picks its own port and reports it through the port file, so no retry loop is needed
  // here. ZELMAIL_SOURCE_DIR is a string literal joined to the path at compile time.
  std::vector<std::string> args = {ZELMAIL_SOURCE_DIR "/tools/dump-smtp-server.py", "--dir", dir_ + "/mail",
                                   "--port-file", portFile, "--host", address, "--refuse", refuse,
                                   "--greylist", greylist};
  args.insert(args.end(), extra.begin(), extra.end());
  child_ = std::make_unique<ChildProcess>(ChildProcess::Program(kPython, args));
  bool ended = false;
  WaitUntil(
      [&] {
        ended = child_->Wait(0) != -1;
        return ended || fs::exists(portFile);
      },
      std::chrono::seconds(30));
  // The result of the wait is not needed: a timeout shows as a missing port file, an early exit as
  // `ended`.
  if (ended || !fs::exists(portFile)) return false;
  // strtoul() gives 0 for text that does not start with a number, and the start then counts as
  // failed.
  port_ = static_cast<unsigned>(std::strtoul(ReadFile(portFile).c_str(), nullptr, 10));
  return port_ != 0;
}

// For smtp-sink this uses the child's process id, so the server must have started. The directory
// is listed anew at each call.
std::size_t LocalSmtpServer::Count() const {
  return kind_ == kSmtpSink ? FinishedSinkDumps(dir_, child_->Pid()).size()
                            : Files(dir_ + "/mail", ".eml").size();
}

bool LocalSmtpServer::WaitForMails(std::size_t count, std::chrono::seconds limit) const {
  return WaitUntil([&] { return Count() >= count; }, limit);
}

std::vector<StoredMail> LocalSmtpServer::Mails() const {
  std::vector<StoredMail> mails;
  if (kind_ == kSmtpSink) {
    for (const auto& file : FinishedSinkDumps(dir_, child_->Pid()))
      mails.push_back(ParseSinkDump(ReadFile(file)));
    return mails;
  }
  // A copy, not a reference, because replace_extension() below changes the path itself; the .eml
  // content has to be read before that.
  for (auto file : Files(dir_ + "/mail", ".eml")) {
    StoredMail mail;
    mail.content = ReadFile(file);
    ParseEnvelope(ReadFile(file.replace_extension(".envelope")), &mail);
    mails.push_back(std::move(mail));
  }
  return mails;
}

}  // namespace zel::test

namespace zel::test {

std::size_t LocalSmtpServer::ConnectionLines(const std::string& what) const {
  std::ifstream in(dir_ + "/mail/connections");
  std::size_t count = 0;
  // The space after the word makes it match as a whole word. A file that does not exist yet counts
  // as 0 lines.
  for (std::string line; std::getline(in, line);) count += line.rfind(what + " ", 0) == 0 ? 1 : 0;
  return count;
}

// Opening and closing are separate lines, so a closed connection still counts here. The difference
// between the two counts is the number still open.
std::size_t LocalSmtpServer::Connections() const { return ConnectionLines("open"); }
std::size_t LocalSmtpServer::ClosedConnections() const { return ConnectionLines("closed"); }

}  // namespace zel::test
