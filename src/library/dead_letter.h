// SPDX-License-Identifier: MIT
// Undelivered mails kept as files, one per mail, in a folder of the user's
// own: "<UTC time>-<pid>-<counter>.eml", each a record of record/kept_record.h
// (envelope lines, then the mail as it would have gone on the wire), whose
// bytes CDeadLetters only moves. Shared by the worker and host threads; any
// thread may call.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

namespace zel {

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
