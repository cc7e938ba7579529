// SPDX-License-Identifier: MIT
// Reading what the library wrote of its mails back: a file followed line
// by line, each line's event and key=value words, and the exit code that
// a mail's lines call for. Used by the program's one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace zelmail_send {

// "EVENT key=value ..."; a value may be quoted, with backslash escapes
// inside. Words keep their values as written.
struct LogEvent {
  std::string event;  // sent, failed, refused, dropped, settings
  std::map<std::string, std::string> words;
  std::string Word(const std::string& key) const {
    const auto it = words.find(key);
    return it != words.end() ? it->second : std::string();
  }
};

// Follows a log file: each call returns the whole lines added since the
// last one.
class LogFollower {
 public:
  // From the file's present end (a log others write too), or its start.
  LogFollower(std::string path, bool fromEnd);
  std::vector<std::string> NewLines();

 private:
  std::string path_;
  std::uint64_t offset_ = 0;
  std::string partial_;
};

// What the log said about one mail.
struct MailOutcome {
  bool seen = false;  // an outcome line came
  LogEvent final;     // sent, failed or dropped
  std::vector<LogEvent> refused;
  std::vector<std::string> shown;  // the lines for the user, in order
};

// Whether `event` ends a mail's lines.
bool IsOutcome(const LogEvent& event);

// A mail's lines as one class, from the class= the library set where each
// failure was found; a recipient refused for good is told apart.
enum class MailClass { Delivered, Transient, Unknown, Permanent, RecipientRefused };
// What the class of a mail is made of, as its lines (or a delivery made
// here) tell it.
struct MailFacts {
  bool dropped = false;
  bool sent = false;
  bool refusedForGood = false;  // a recipient refused with class=permanent
  bool refusedForNow = false;   // one refused with class=transient
  std::string step;             // of the failure
  std::string failureClass;     // "transient", "permanent", "unknown"
};
MailFacts FactsOf(const MailOutcome& outcome);
MailClass ClassOf(const MailFacts& facts);
// The one switch from a class to an exit code.
int ExitCodeForClass(MailClass mailClass);
// The exit code for the mail's class; unseen outcomes are the library's fault.
int ExitCodeFor(const MailOutcome& outcome);

}  // namespace zelmail_send
