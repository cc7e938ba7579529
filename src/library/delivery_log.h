// SPDX-License-Identifier: MIT
// The delivery log: one line per event, "TIME zelmail[PID]: EVENT key=value
// ...", with the time in ISO 8601 UTC. Made by the library object at its
// first start and shared by the worker and host threads; any thread may
// write. Server text goes through Quoted() before it is written.
#pragma once

#include <memory>
#include <string>
#include <string_view>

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

// `text` with control characters escaped, unquoted (addresses).
std::string Escaped(std::string_view text);

// "2026-12-24T05:30:00.123Z" for now.
std::string UtcTimestamp();

}  // namespace zel
