#include "delivery_outcome.h"

#include <cctype>
#include <fstream>

#include "exit_codes.h"

namespace zelmail_send {
namespace {

// The three-digit code at the start of a (quoted) reply; 0 for none.
int ReplyCode(const std::string& value) {
  std::size_t i = value.rfind('"', 0) == 0 ? 1 : 0;
  int code = 0;
  for (int digits = 0; digits < 3; ++digits, ++i) {
    if (i >= value.size() || !std::isdigit(static_cast<unsigned char>(value[i]))) return 0;
    code = code * 10 + (value[i] - '0');
  }
  return code;
}

// The number after "returned " in a MAPI failure text.
long MapiResult(const std::string& reply) {
  const std::size_t at = reply.find("returned ");
  return at == std::string::npos ? -1 : std::strtol(reply.c_str() + at + 9, nullptr, 10);
}

}  // namespace

bool ParseLogLine(const std::string& line, unsigned long pid, LogEvent& event) {
  const std::string tag = " zelmail[" + std::to_string(pid) + "]: ";
  const std::size_t at = line.find(tag);
  if (at == std::string::npos) return false;
  event = LogEvent{};
  std::size_t i = at + tag.size();
  bool first = true;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    const std::size_t start = i;
    bool quoted = false;
    for (; i < line.size(); ++i) {
      if (line[i] == '\\' && quoted) {
        ++i;
      } else if (line[i] == '"') {
        quoted = !quoted;
      } else if (line[i] == ' ' && !quoted) {
        break;
      }
    }
    const std::string word = line.substr(start, i - start);
    if (word.empty()) continue;
    if (first) {
      event.event = word;
      first = false;
      continue;
    }
    const std::size_t equals = word.find('=');
    if (equals != std::string::npos) event.words[word.substr(0, equals)] = word.substr(equals + 1);
  }
  return !event.event.empty();
}

LogFollower::LogFollower(std::string path, bool fromEnd) : path_(std::move(path)) {
  if (!fromEnd) return;
  std::ifstream in(path_, std::ios::binary | std::ios::ate);
  if (in) offset_ = static_cast<std::uint64_t>(in.tellg());
}

std::vector<std::string> LogFollower::NewLines() {
  std::vector<std::string> lines;
  std::ifstream in(path_, std::ios::binary);
  if (!in) return lines;
  in.seekg(static_cast<std::streamoff>(offset_));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  offset_ += text.size();
  partial_ += text;
  std::size_t start = 0;
  for (std::size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = partial_.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  partial_.erase(0, start);
  return lines;
}

bool IsOutcome(const LogEvent& event) {
  return event.event == "sent" || event.event == "failed" || event.event == "dropped";
}

int ExitCodeFor(const MailOutcome& outcome) {
  if (!outcome.seen) return kExitSoftware;
  const LogEvent& last = outcome.final;
  if (last.event == "dropped") return kExitTempFail;
  const std::string step = last.Word("step");
  // The steps before the recipients decide alone; after them, a refused
  // recipient says more than the DATA that failed for want of one.
  const bool early = step == "connect" || step == "TLS" || step == "greeting" || step == "HELO" ||
                     step == "EHLO" || step == "STARTTLS" || step == "AUTH" || step == "SIZE" ||
                     step == "MAIL";
  if (last.event == "failed" && step == "settings") return kExitConfig;
  // The token source says which of its failures may pass.
  if (last.event == "failed" && step == "token")
    return last.Word("reply").find("; worth another try") != std::string::npos ? kExitTempFail : kExitUnavailable;
  if (last.event == "failed" && step.rfind("MAPI-", 0) == 0)
    return MapiResult(last.Word("reply")) == 25 ? kExitNoUser : kExitUnavailable;  // 25: MAPI_E_INVALID_RECIPS
  if (!early && !outcome.refused.empty()) {
    for (const LogEvent& r : outcome.refused)
      if (ReplyCode(r.Word("reply")) / 100 == 5) return kExitNoUser;
    return kExitTempFail;
  }
  if (last.event == "sent") return kExitDelivered;
  const int code = ReplyCode(last.Word("reply"));
  if (code / 100 == 5) return step == "RCPT" ? kExitNoUser : kExitUnavailable;
  // Refused on this side: a certificate, a missing STARTTLS, a login
  // without TLS or a mail over the server's SIZE fail again until the
  // settings or the server change. A step that timed out or was hung up
  // on (a handshake's, or a reply that never came) is worth another try.
  const std::string reply = last.Word("reply");
  const bool cutShort = reply.find("timed out") != std::string::npos ||
                        reply.find("closed the connection") != std::string::npos ||
                        reply.find("Socket Error") != std::string::npos ||
                        reply.find("Server didn't respond.") != std::string::npos;
  if (code == 0 && !cutShort && (step == "TLS" || step == "STARTTLS" || step == "AUTH" || step == "SIZE"))
    return kExitUnavailable;
  // A 4xx, or no reply at all: no connection, silence, a hang-up.
  return kExitTempFail;
}

}  // namespace zelmail_send
