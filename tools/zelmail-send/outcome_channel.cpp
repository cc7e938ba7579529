// SPDX-License-Identifier: MIT

#include "outcome_channel.h"

#include <cstdio>

#include "host_os.h"

namespace zelmail_send {
namespace {

// Compared with a whole line, the digit included: any other first line leaves hello_ false, and
// Await then returns an unseen outcome without polling.
constexpr const char* kHello = "zelmail-outcomes 1";
constexpr const char* kLogOnStderr = "log target=stderr";
constexpr unsigned kPollMs = 20;
// 3600 * 1000 / 20 = 180000 polls, so Await sleeps an hour in all before it gives up; time spent
// reading comes on top.
constexpr unsigned kPolls = 3600u * 1000u / kPollMs;

bool Lower(char c) { return (c >= 'a' && c <= 'z') || c == '-'; }

// The end of the quoted string that starts at `at`, after its closing
// quote; npos when it does not close.
std::size_t QuotedEnd(const std::string& line, std::size_t at) {
  // A backslash takes the next character with it, so an escaped quote does not close the string:
  // for the six characters "a\"b" at 0 the result is 6. A backslash at the very end runs past the
  // line and gives npos.
  for (std::size_t i = at + 1; i < line.size(); ++i) {
    if (line[i] == '\\') {
      ++i;
    } else if (line[i] == '"') {
      return i + 1;
    }
  }
  return std::string::npos;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A parsed line less the " mail=N" that the library writes after the event.
std::string WithoutNumber(const std::string& line, const std::string& event) {
  const std::string tag = " mail=";
  // Only a number directly after the event word is cut: "sent mail=7 step=data" becomes "sent
  // step=data". `event` has to be the start of `line`, or the position could lie past its end and
  // compare would throw.
  if (line.compare(event.size(), tag.size(), tag) != 0) return line;
  const std::size_t end = line.find(' ', event.size() + tag.size());
  return event + (end == std::string::npos ? std::string() : line.substr(end));
}

}  // namespace

// `event` and `mail` may be partly filled when this returns false, so use them only after true.
// Well-formed lines without a mail=, such as the log target lines, also give false.
bool ParseOutcomeLine(const std::string& line, LogEvent& event, std::uint64_t& mail) {
  event = LogEvent{};
  std::size_t i = 0;
  while (i < line.size() && Lower(line[i])) ++i;
  event.event = line.substr(0, i);
  if (event.event.empty()) return false;
  bool numbered = false;
  while (i < line.size()) {
    if (line[i] != ' ') return false;
    const std::size_t keyStart = ++i;
    while (i < line.size() && Lower(line[i])) ++i;
    // A doubled or trailing space ends here, as does a word that starts with a digit, such as the
    // "1" of kHello.
    if (i == keyStart) return false;
    const std::string key = line.substr(keyStart, i - keyStart);
    if (i == line.size() || line[i] == ' ') {  // a flag ("lost"): a word without a value
      if (!event.words.emplace(key, std::string()).second) return false;
      continue;
    }
    if (line[i] != '=') return false;
    const std::size_t valueStart = ++i;
    if (i < line.size() && line[i] == '"') {
      i = QuotedEnd(line, i);
      if (i == std::string::npos) return false;
    } else {
      // A quote, backslash or control character ends the bare value and then fails the space check
      // below. The cast keeps UTF-8 bytes, negative where char is signed, from counting as control
      // characters.
      while (i < line.size() && line[i] != ' ' && line[i] != '"' && line[i] != '\\' &&
             static_cast<unsigned char>(line[i]) >= 0x20)
        ++i;
      if (i == valueStart) return false;
    }
    if (i < line.size() && line[i] != ' ') return false;
    if (event.words.count(key) != 0) return false;  // one reading only
    event.words[key] = line.substr(valueStart, i - valueStart);
    if (key == "mail") {
      const std::string& number = event.words[key];
      // Eighteen digits always fit in 64 bits, so stoull cannot throw. A quoted number fails here
      // because its quotes are still part of the value.
      if (number.size() > 18 || number.find_first_not_of("0123456789") != std::string::npos) return false;
      mail = std::stoull(number);
      numbered = true;
    }
  }
  return numbered;
}

std::string ValueText(const std::string& value) {
  if (value.size() < 2 || value.front() != '"') return value;
  std::string text;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    char c = value[i];
    // The bound leaves the closing quote out of an escape. An escaped character without a meaning
    // of its own stands for itself, so \" gives a quote.
    if (c == '\\' && i + 2 < value.size()) {
      c = value[++i];
      if (c == 'n') c = '\n';
      else if (c == 'r') c = '\r';
      else if (c == 't') c = '\t';
      else if (c == 'x' && i + 3 < value.size() && HexDigit(value[i + 1]) >= 0 && HexDigit(value[i + 2]) >= 0) {
        // \x41 gives 4 * 16 + 1 = 65, "A"; without two hex digits after it, only the "x" is kept.
        c = static_cast<char>(HexDigit(value[i + 1]) * 16 + HexDigit(value[i + 2]));
        i += 2;
      }
    }
    text += c;
  }
  return text;
}

OutcomeChannel::OutcomeChannel() : path_(MakeTemporaryFile()) {
  // Without a file there is no follower either, so Opened() stays false.
  if (path_.empty()) return;
  SetEnvironment("ZELMAIL_OUTCOMES", path_);
  follower_ = std::make_unique<LogFollower>(path_, false);
}

OutcomeChannel::~OutcomeChannel() {
  if (!path_.empty()) std::remove(path_.c_str());
}

bool OutcomeChannel::Opened() {
  // The library writes its first line while MAIL_Init runs.
  // The log's target follows the first line, in the same write-out.
  if (!hello_ && follower_) {
    // Local to one call, so settings lines are kept only when the target line came before them in
    // the same batch. Once hello_ is set, later calls read nothing and leave the follower to
    // Await.
    bool logElsewhere = false;
    for (const std::string& line : follower_->NewLines()) {
      hello_ = hello_ || line == kHello;
      logOnStderr_ = logOnStderr_ || line == kLogOnStderr;
      logElsewhere = logElsewhere || line == "log target=file" || line == "log target=syslog" ||
                     line == "log target=debug";
      for (const char* kind : {"refused", "problem"}) {
        const std::string tag = std::string("settings ") + kind + "=";
        if (logElsewhere && line.compare(0, tag.size(), tag) == 0)
          settingsLines_.push_back(std::string(kind) + ": " + ValueText(line.substr(tag.size())));
      }
    }
  }
  return hello_;
}

MailOutcome OutcomeChannel::Await(std::uint64_t number) {
  MailOutcome outcome;
  // hello_ is set only through a follower, so this test also keeps a null follower_ from being
  // used.
  for (unsigned polls = 0; hello_ && polls < kPolls; ++polls) {
    for (const std::string& line : follower_->NewLines()) {
      LogEvent event;
      std::uint64_t mail = 0;
      // Lines of other mails are dropped, not stored for a later call.
      if (!ParseOutcomeLine(line, event, mail) || mail != number) continue;
      outcome.shown.push_back(WithoutNumber(line, event.event));
      // Refusals gather here while the loop waits for the final event.
      if (event.event == "refused") outcome.refused.push_back(event);
      if (!IsOutcome(event)) continue;
      outcome.seen = true;
      outcome.final = event;
      return outcome;
    }
    SleepMilliseconds(kPollMs);
  }
  return outcome;
}

}  // namespace zelmail_send
