// SPDX-License-Identifier: MIT

#include "log_reader.h"

#include <cctype>
#include <fstream>

#include "exit_codes.h"

namespace zelmail_send {

// Turns a growing log file into whole lines, and what those lines say of one mail into an exit
// code. A follower keeps its byte offset and an unfinished last line between calls, so a call
// reads on from where the one before stopped. For the exit code an outcome is reduced to facts,
// the facts to one class, and the class to a number; the order of the tests in the middle step
// decides which fact wins.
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
  // Text after the last newline is a line still being written. It waits here for a later call, so
  // "sent ma" and then "il=1\n" come out as one line.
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

MailFacts FactsOf(const MailOutcome& outcome) {
  const LogEvent& last = outcome.final;
  MailFacts facts;
  facts.dropped = last.event == "dropped";
  facts.sent = last.event == "sent";
  for (const LogEvent& r : outcome.refused)
    (r.Word("class") == "permanent" ? facts.refusedForGood : facts.refusedForNow) = true;
  facts.step = last.Word("step");
  facts.failureClass = last.Word("class");
  return facts;
}

MailClass ClassOf(const MailFacts& facts) {
  if (facts.dropped) return MailClass::Transient;
  // A mail that reached the recipients' step: a recipient refused for good
  // says more than a DATA that failed for want of any.
  if (facts.refusedForGood) return MailClass::RecipientRefused;
  if (facts.sent) return facts.refusedForNow ? MailClass::Transient : MailClass::Delivered;
  // Tested before the failure's own class: with a recipient refused for now, class=permanent at
  // DATA gives Transient, not Permanent.
  if (facts.refusedForNow && (facts.step == "DATA" || facts.step == "dot")) return MailClass::Transient;
  if (facts.failureClass == "permanent")
    return facts.step == "RCPT" ? MailClass::RecipientRefused : MailClass::Permanent;
  if (facts.failureClass == "unknown") return MailClass::Unknown;
  return MailClass::Transient;
}

int ExitCodeForClass(MailClass mailClass) {
  switch (mailClass) {
    case MailClass::Delivered: return kExitDelivered;
    case MailClass::Transient: return kExitTempFail;
    case MailClass::Unknown: return kExitTempFail;  // the server may have it: a retry may deliver it twice
    case MailClass::Permanent: return kExitUnavailable;
    case MailClass::RecipientRefused: return kExitNoUser;
  }
  return kExitSoftware;
}

int ExitCodeFor(const MailOutcome& outcome) {
  if (!outcome.seen) return kExitSoftware;
  // Nothing was sent, and nothing will be until the settings are mended;
  // settings out of reach for a passing cause are worth another try.
  if (outcome.final.event == "failed" && outcome.final.Word("step") == "settings")
    return outcome.final.Word("class") == "transient" ? kExitTempFail : kExitConfig;
  return ExitCodeForClass(ClassOf(FactsOf(outcome)));
}

}  // namespace zelmail_send
