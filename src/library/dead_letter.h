// SPDX-License-Identifier: MIT
// Undelivered mails kept as files, one per mail, in a folder of the user's
// own: "<UTC time>-<pid>-<counter>.eml", holding envelope lines and then
// the mail as it would have gone on the wire (CRLF line ends, not
// dot-stuffed). Shared by the worker and host threads; any thread may call.
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

namespace zel {

inline constexpr std::string_view kEnvelopeFromField = "X-ZELMail-Envelope-From: ";
inline constexpr std::string_view kEnvelopeToField = "X-ZELMail-Envelope-To: ";
inline constexpr std::string_view kFailureField = "X-ZELMail-Failure: ";

// The file's text. `recipients` are entries as the To line writes them
// ("Name <address>" or "<address>"); each failure is one line; `header`
// ends in its empty line; the body gets CRLF line ends and a final CRLF.
std::string DeadLetterText(std::string_view from, const std::vector<std::string>& recipients,
                           const std::vector<std::string>& failures, std::string_view header,
                           std::string_view body);

// `body` with every line end a CRLF and a CRLF at its end, as a kept mail
// holds it.
std::string CrlfBody(std::string_view body);

// "<UTC time>-<pid>-<counter><suffix>": names that sort in the order they
// were made, never the same twice in a process while `counter` lives.
std::string TimedFileName(std::atomic<unsigned>& counter, std::string_view suffix);

class CDeadLetters {
 public:
  explicit CDeadLetters(std::string directory) : directory_(std::move(directory)) {}

  const std::string& Directory() const { return directory_; }
  // Writes `text` as the next file; its path, or empty with `why`.
  std::string Keep(std::string_view text, std::string& why);

 private:
  const std::string directory_;
  std::atomic<unsigned> counter_{0};
};

}  // namespace zel
