#include "relay/relay_harness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace zel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSmtpSink = "/usr/sbin/smtp-sink";
constexpr const char* kPostfix = "/usr/sbin/postfix";
// The relay's own name, as its Received: line shows it (main.cf.in).
constexpr const char* kRelayByLine = "by relay.zelmail.test (Postfix)";

// Runs postfix-relay with `args`; its one line of output.
std::string RunRelayScript(const std::vector<std::string>& args, int* exitCode = nullptr) {
  auto child = ChildProcess::Program(ZELMAIL_POSTFIX_RELAY, args);
  std::string line = child.ReadLine(60000);
  const int code = child.Wait(60000);
  if (exitCode != nullptr) *exitCode = code;
  return line;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string Between(const std::string& text, char open, char close) {
  const auto a = text.find(open);
  const auto b = text.find(close, a == std::string::npos ? 0 : a);
  if (a == std::string::npos || b == std::string::npos) return {};
  return text.substr(a + 1, b - a - 1);
}

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// A socket in LISTEN state on 127.0.0.1:port, as the kernel lists it.
bool ListeningOn(unsigned port) {
  std::ifstream tcp("/proc/net/tcp");
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string line;
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;
  }
  return false;
}

// Takes one header field (a line and its continuation lines) off the front
// of `lines` at `*at`; empty when the line there does not start with `name`.
std::string TakeField(const std::vector<std::string>& lines, size_t* at, const std::string& name) {
  if (*at >= lines.size() || !StartsWith(lines[*at], name)) return {};
  std::string field = lines[(*at)++];
  while (*at < lines.size() && !lines[*at].empty() && (lines[*at][0] == ' ' || lines[*at][0] == '\t'))
    field += "\n" + lines[(*at)++];
  return field;
}

// One smtp-sink dump file: the sink's X- records, the sink's Received:
// line, the relay's Received: line, the mail, and one empty line.
ReceivedMail ParseDump(const std::string& dump) {
  ReceivedMail mail;
  std::vector<std::string> lines;
  for (size_t start = 0; start < dump.size();) {
    const size_t nl = dump.find('\n', start);
    if (nl == std::string::npos) {
      lines.push_back(dump.substr(start));
      break;
    }
    lines.push_back(dump.substr(start, nl - start));
    start = nl + 1;
  }
  size_t at = 0;
  for (; at < lines.size(); ++at) {
    const std::string& l = lines[at];
    if (StartsWith(l, "X-Mail-Args: ")) {
      mail.sender = Between(l, '<', '>');
    } else if (StartsWith(l, "X-Rcpt-Args: ")) {
      mail.recipients.push_back(Between(l, '<', '>'));
    } else if (!StartsWith(l, "X-Client-Addr: ") && !StartsWith(l, "X-Client-Proto: ") &&
               !StartsWith(l, "X-Helo-Args: ")) {
      break;
    }
    mail.trace += l + "\n";
  }
  const std::string sinkReceived = TakeField(lines, &at, "Received: ");
  const std::string relayReceived = TakeField(lines, &at, "Received: ");
  mail.trace += sinkReceived + "\n" + relayReceived + "\n";
  if (sinkReceived.find("(smtp-sink)") == std::string::npos ||
      relayReceived.find(kRelayByLine) == std::string::npos || lines.empty() || !lines.back().empty()) {
    mail.trace += "(not a sink dump of a relayed mail)\n";
    return mail;
  }
  // The last line is the sink's empty one.
  for (size_t i = at; i + 1 < lines.size(); ++i) mail.content += lines[i] + "\n";
  return mail;
}

}  // namespace

std::string RelaySkipReason() {
  if (::geteuid() != 0) return "the Postfix relay and smtp-sink need root";
  if (::access(kPostfix, X_OK) != 0 || ::access(kSmtpSink, X_OK) != 0)
    return "Postfix is not installed (.ci/install-deps)";
  return {};
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

ReservedPort::ReservedPort() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot reserve a loopback port";
    return;
  }
  port_ = ntohs(addr.sin_port);
}

ReservedPort::~ReservedPort() { Release(); }

void ReservedPort::Release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

PostfixRelay::PostfixRelay(unsigned upstreamPort) {
  int code = -1;
  const std::string line = RunRelayScript({"start", std::to_string(upstreamPort)}, &code);
  const auto space = line.rfind(' ');
  if (code != 0 || space == std::string::npos) {
    ADD_FAILURE() << "postfix-relay start failed (exit " << code << "), see its output above";
    return;
  }
  dir_ = line.substr(0, space);
  port_ = static_cast<unsigned>(std::strtoul(line.c_str() + space + 1, nullptr, 10));
}

PostfixRelay::~PostfixRelay() {
  if (!dir_.empty()) RunRelayScript({"stop", dir_});
}

int PostfixRelay::Queued() const {
  int code = -1;
  const std::string line = RunRelayScript({"queued", dir_}, &code);
  return code == 0 && !line.empty() ? std::atoi(line.c_str()) : -1;
}

void PostfixRelay::Flush() const {
  int code = -1;
  RunRelayScript({"flush", dir_}, &code);
  EXPECT_EQ(code, 0) << "postqueue -f failed";
}

int PostfixRelay::LogLines(const std::string& text) const {
  std::istringstream log(ReadFile(fs::path(dir_) / "maillog"));
  int n = 0;
  for (std::string line; std::getline(log, line);)
    if (line.find(text) != std::string::npos) ++n;
  return n;
}

std::string PostfixRelay::Complaints() const {
  std::istringstream log(ReadFile(fs::path(dir_) / "maillog"));
  std::string out;
  for (std::string line; std::getline(log, line);) {
    for (const char* word : {"reject", "warning", "error", "fatal", "panic"}) {
      if (line.find(word) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out.empty() ? "(the relay's log has no complaint)" : out;
}

SmtpSinkUpstream::SmtpSinkUpstream(unsigned port) {
  char dir[] = "/tmp/zelmail-sink.XXXXXX";
  const passwd* nobody = ::getpwnam("nobody");
  if (::mkdtemp(dir) == nullptr || nobody == nullptr || ::chown(dir, nobody->pw_uid, nobody->pw_gid) != 0) {
    ADD_FAILURE() << "cannot make a dump directory for smtp-sink";
    return;
  }
  dir_ = dir;
  // The sink drops root for "nobody" once its socket is open.
  sink_ = std::make_unique<ChildProcess>(ChildProcess::Program(
      kSmtpSink, {"-u", "nobody", "-d", dir_ + "/%H%M%S.", "127.0.0.1:" + std::to_string(port), "10"}));
  listening_ = WaitUntil([&] { return ListeningOn(port); }, std::chrono::seconds(20));
  if (!listening_) ADD_FAILURE() << "smtp-sink does not listen on 127.0.0.1:" << port;
}

SmtpSinkUpstream::~SmtpSinkUpstream() {
  sink_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
}

std::size_t SmtpSinkUpstream::Count() const {
  std::error_code ec;
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir_, ec))
    if (entry.is_regular_file()) ++n;
  return n;
}

std::vector<ReceivedMail> SmtpSinkUpstream::Mails() const {
  std::vector<ReceivedMail> mails;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_, ec))
    if (entry.is_regular_file()) mails.push_back(ParseDump(ReadFile(entry.path())));
  return mails;
}

}  // namespace zel::test
