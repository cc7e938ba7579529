// SPDX-License-Identifier: MIT

#include "library/dead_letter.h"

#include <cstdio>

#include "library/delivery_log.h"
#include "platform/private_files.h"
#include "platform/process_environment.h"

namespace zel {

std::string TimedFileName(std::atomic<unsigned>& counter, std::string_view suffix) {
  std::string stamp;
  for (char c : UtcTimestamp())  // 2026-12-24T05:30:00.123Z
    if (c != '-' && c != ':') stamp += c;
  char number[16];
  std::snprintf(number, sizeof number, "%06u", counter.fetch_add(1) + 1);
  return stamp + "-" + std::to_string(platform::ProcessId()) + "-" + number + std::string(suffix);
}

std::string CDeadLetters::Keep(std::string_view text, std::string& why) {
  // A name taken already (a library loaded again in the same process) is
  // never overwritten: the next number is tried. The UTC time comes first,
  // so that names sort in the order the mails failed.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TimedFileName(counter_, ".eml");
    bool exists = false;
    if (platform::WriteFileAtomically(directory_, name, text, why, exists))
      return platform::JoinPath(directory_, name);
    if (!exists) return {};
  }
  return {};
}

}  // namespace zel
