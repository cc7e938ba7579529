// SPDX-License-Identifier: MIT
// The delivery log: one line per event, "TIME zelmail[PID]: EVENT key=value
// ...", with the time in ISO 8601 UTC. Made by the library object at its
// first start and shared by the worker and host threads; any thread may
// write. Server text goes through Quoted(), addresses and paths through
// Field(), before they are written: a line has one reading.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "mailer/delivery_outcome.h"
#include "platform/log_sink.h"

namespace zel {

class CDeliveryLog {
 public:
  explicit CDeliveryLog(std::unique_ptr<platform::LogSink> sink) : sink_(std::move(sink)) {}

  // `event` is the line after the prefix; `warning` marks a mail that did
  // not go as asked.
  void Write(std::string_view event, bool warning = false);

  // Opens the log that `target` names ("stderr", "syslog", "debug" or a
  // file path); null, with `why`, when it cannot be had here.
  static std::unique_ptr<CDeliveryLog> Open(const std::string& target, std::string& why);

 private:
  std::unique_ptr<platform::LogSink> sink_;
};

// The most of a server's text that one value of a line carries.
inline constexpr std::size_t kMaxLoggedText = 400;

// `text` as one quoted value: its final line end dropped, cut to
// kMaxLoggedText bytes, control characters, '"' and '\' escaped.
std::string Quoted(std::string_view text);

// The most of an address list or a path that one value carries.
inline constexpr std::size_t kMaxLoggedField = 4096;

// `text` as one value that has a single reading: bare when it is made only
// of letters, digits and `.-_+@:/<>,[]` (an address, a Unix path, a server),
// else as Quoted() makes it but cut only past kMaxLoggedField. A space, a
// quote or an `=` inside an address or a path can then never pass for
// another key=value word of the line.
std::string Field(std::string_view text);

// "2026-12-24T05:30:00.123Z" for now.
std::string UtcTimestamp();
// "2026-12-24T05:30:00Z" for `seconds` since the epoch.
std::string UtcTime(long long seconds);

// " class=... dsn=...": what a failure says of another try, and the
// server's enhanced status code when it gave one.
std::string ClassWords(FailureClass failureClass, const std::string& dsn);
// "0.031": a delivery's time in seconds.
std::string SecondsText(std::chrono::milliseconds took);
// What a delivery log line says of a failed step and of each refused
// recipient: "step=... reply=... class=... dsn=...".
std::string FailureWords(const DeliveryOutcome& outcome);
// What to change for the usual mistakes behind a failure, for hint=; empty
// when the failure points to none.
std::string HintText(const DeliveryOutcome& outcome);
std::string RefusedWords(const RefusedRecipient& refused);

}  // namespace zel
