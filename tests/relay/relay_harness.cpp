// SPDX-License-Identifier: MIT

#include "relay/relay_harness.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "support/files_and_waiting.h"

namespace zel::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kPostfix = "/usr/sbin/postfix";
// The relay's own name, as its Received: line shows it (main.cf.in).
constexpr const char* kRelayByLine = "by relay.zelmail.test (Postfix)";

// Runs postfix-relay with `args`; its one line of output.
std::string RunRelayScript(const std::vector<std::string>& args, int* exitCode = nullptr) {
  // The line is read before the exit is awaited. A caller that passes no `exitCode`, as the
  // destructor does, ignores a failure.
  auto child = ChildProcess::Program(ZELMAIL_POSTFIX_RELAY, args);
  std::string line = child.ReadLine(60000);
  const int code = child.Wait(60000);
  if (exitCode != nullptr) *exitCode = code;
  return line;
}

}  // namespace

// The first obstacle found is the one reported; the last check passes on whatever the smtp-sink
// helper answers.
std::string RelaySkipReason() {
  if (::geteuid() != 0) return "the Postfix relay needs root";
  if (::access(kPostfix, X_OK) != 0) return "Postfix is not installed (.ci/install-deps)";
  return LocalSmtpServer::SkipReason(LocalSmtpServer::kSmtpSink);
}

ReservedPort::ReservedPort() {
  unsigned port = 0;
  // Bound but never listening, which is what makes connections fail while the number stays taken.
  // On failure `Port()` stays 0.
  socket_ = loopback::Bind(&port);
  if (socket_ == loopback::kNoSocket) {
    ADD_FAILURE() << "cannot reserve a loopback port";
    return;
  }
  port_ = port;
}

ReservedPort::~ReservedPort() { Release(); }

// May be called again, as the destructor does after an explicit call. `port_` is kept, so a server
// can still be started on the same number afterwards.
void ReservedPort::Release() {
  if (socket_ != loopback::kNoSocket) loopback::Close(socket_);
  socket_ = loopback::kNoSocket;
}

PostfixRelay::PostfixRelay(unsigned upstreamPort, unsigned policyPort) {
  int code = -1;
  std::vector<std::string> args{"start", std::to_string(upstreamPort)};
  if (policyPort != 0) args.insert(args.end(), {"--policy", std::to_string(policyPort)});
  const std::string line = RunRelayScript(args, &code);
  // The script answers "<directory> <port>". Splitting at the last space keeps a directory with
  // spaces whole: "/tmp/a b 2525" gives "/tmp/a b" and 2525. On failure `dir_` stays empty and
  // `port_` 0, so `Started()` is false and the destructor stops nothing.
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
  // -1 keeps an error apart from an empty queue, so a caller waiting for 0 goes on waiting.
  return code == 0 && !line.empty() ? std::atoi(line.c_str()) : -1;
}

void PostfixRelay::Flush() const {
  int code = -1;
  RunRelayScript({"flush", dir_}, &code);
  EXPECT_EQ(code, 0) << "postqueue -f failed";
}

int PostfixRelay::LogLines(const std::string& text) const {
  // Reads the whole log afresh at each call, so counts grow while the relay runs. A line counts
  // once however often it holds `text`.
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
    // Plain case-sensitive substrings; the break keeps a line with two of the words from being
    // listed twice.
    for (const char* word : {"reject", "warning", "error", "fatal", "panic"}) {
      if (line.find(word) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out.empty() ? "(the relay's log has no complaint)" : out;
}

bool TakeRelayReceived(StoredMail& mail) {
  // "Received: from ...\n\tby relay.zelmail.test (Postfix) ...\n\t...\n"
  const std::string& text = mail.content;
  if (text.rfind("Received: ", 0) != 0) return false;
  // Header fields fold onto lines that start with a tab or space, so `end` moves on to the newline
  // that closes the whole field. In "Received: a\n\tb\nFrom: x" it goes from 11 to 14.
  size_t end = text.find('\n');
  while (end != std::string::npos && end + 1 < text.size() && (text[end + 1] == '\t' || text[end + 1] == ' '))
    end = text.find('\n', end + 1);
  if (end == std::string::npos || text.substr(0, end).find(kRelayByLine) == std::string::npos) return false;
  // Erased only after both checks, so a false result leaves the mail untouched. `text` refers to
  // this same string and changes with it.
  mail.content.erase(0, end + 1);
  return true;
}

}  // namespace zel::test
