// SPDX-License-Identifier: MIT
// The outcome channel: a private, machine-readable account of each mail's
// fate for the program that hosts the library (zelmail-send), apart from
// the delivery log, which is the administrator's and may go to syslog or
// nowhere. Asked for with ZELMAIL_OUTCOMES=PATH, the absolute path of a
// file the host made for itself; it is opened as the log file is (no
// link, the user's own, writable by nobody else). Made by the library
// object at its first start; the worker and host threads write to it, one
// whole line per write.
//
// The lines (version 1; a reader skips keys it does not know, and new keys
// such as class= come without a new version):
//
//   zelmail-outcomes 1            once, when the channel is opened
//   log target=T                  once, after it: where the delivery log goes,
//                                 stderr, syslog, debug, file or none
//   settings refused=TEXT         then the settings' refusal, if any, and
//   settings problem=TEXT         each note, as the log says them: the host
//                                 shows them where the log may not
//   refused mail=N key=value...   a recipient refused while the mail went on
//   sent mail=N key=value...      the mail's one final line, after its refused
//   failed mail=N key=value...    lines: sent (to every recipient not refused),
//   dropped mail=N key=value...   failed, or dropped without a delivery
//
// mail=N is the Nth mail that MAIL_SendPlainMailQueued took since MAIL_Init,
// counting from 1: a host that queues from one thread knows which of its
// mails a line is about without reading any free text. The keys are the
// delivery log's: to, step, rcpt, reply, class, dsn, reason, kept, not-kept
// (to= on the final line: for a mail that went, the recipients that took it).
// A value is bare (letters, digits and .-_+@:/<>,[]) or quoted, "...", with
// \" \\ \r \n \t and \xHH escapes inside (Field() and Quoted()); a word
// without "=" is a flag (the spool's "lost").
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/log_sink.h"

namespace zel {

inline constexpr std::string_view kOutcomeChannelHello = "zelmail-outcomes 1";

class COutcomeChannel {
 public:
  // Opens the file at `path` and writes the first lines, saying that the
  // log goes to `logTarget` (one of the names above); null with `why`.
  static std::unique_ptr<COutcomeChannel> Open(const std::string& path, std::string_view logTarget,
                                               std::string& why);

  // One line: `event` ("sent", ...), the mail's number and `words` (" key=value...").
  void Write(std::string_view event, std::uint64_t mail, std::string_view words);
  // A line of no mail's, such as "settings problem=...".
  void WriteLine(std::string_view line) { sink_->Write(line, false); }

 private:
  explicit COutcomeChannel(std::unique_ptr<platform::LogSink> sink) : sink_(std::move(sink)) {}
  std::unique_ptr<platform::LogSink> sink_;
};

}  // namespace zel
