// SPDX-License-Identifier: MIT
// The library's outcome channel as zelmail-send reads it: a private file
// that the program makes and names in ZELMAIL_OUTCOMES before the library
// starts, in which the library writes one line per event of each mail,
// naming the mail by the number the program handed it at (see
// src/library/outcome_channel.h for the lines). The exit code and what
// --resend does with a kept file come from here alone, never from the
// delivery log's words, whatever the log's target. Used by the program's
// one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "log_reader.h"

namespace zelmail_send {

// One line, read strictly: "EVENT mail=N key=value ...", one space between
// words, each value bare (no space, quote or backslash) or one quoted
// string with backslash escapes, or a flag word without a value. false for a line of any other shape, which
// is then no outcome at all. `event.words` keep their values as written.
bool ParseOutcomeLine(const std::string& line, LogEvent& event, std::uint64_t& mail);

// A value's text: a quoted one without its quotes and escapes.
std::string ValueText(const std::string& value);

class OutcomeChannel {
 public:
  // Makes the file and names it in ZELMAIL_OUTCOMES (before the library
  // loads); Opened() tells later whether the library took it.
  OutcomeChannel();
  ~OutcomeChannel();  // removes the file
  OutcomeChannel(const OutcomeChannel&) = delete;
  OutcomeChannel& operator=(const OutcomeChannel&) = delete;

  // After MAIL_Init: whether the library writes to the channel.
  bool Opened();
  // Once Opened(): whether the library's delivery log goes to standard
  // error, where it shows each outcome itself.
  bool LogOnStandardError() const { return logOnStderr_; }
  // Once Opened(): the settings' refusal and notes, as "refused: TEXT" and
  // "problem: TEXT", when only a log file, syslog or the debugger heard
  // them (the library says them on standard error where there is no log).
  const std::vector<std::string>& UnseenSettingsLines() const { return settingsLines_; }
  // The lines of mail `number`, through its final one (in `shown` as
  // written, less their mail=N); unseen when none
  // came within the bound (the library's own limits end every delivery
  // long before it).
  MailOutcome Await(std::uint64_t number);

 private:
  std::string path_;
  std::unique_ptr<LogFollower> follower_;
  bool hello_ = false;
  bool logOnStderr_ = false;
  std::vector<std::string> settingsLines_;
};

}  // namespace zelmail_send
