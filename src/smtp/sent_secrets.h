// SPDX-License-Identifier: MIT
// What a session sent that must never leave it (the AUTH lines, and the
// password as set), and the server's replies as the session
// keeps them: a server that repeats any of it in a refusal
// ("535 5.7.8 AUTH PLAIN AHUx... rejected") must not carry it into the
// log, stderr or a kept mail. Owned and used by one session's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "smtp/reply_reader.h"

namespace zel {

class CSentSecrets {
 public:
  // Runs of this many bytes of a secret count as an echo of it: a server
  // that repeats part of an AUTH line still gives part of the password away.
  static constexpr std::size_t kWindow = 4;

  void Add(std::string_view secret);
  bool Empty() const { return windows_.empty() && whole_.empty(); }

  // Whether `text` holds kWindow bytes in a row of any secret (one shorter
  // than that: the whole of it), ASCII letters in either case.
  bool Echoes(std::string_view text) const;

  // `reply` as it came when its text repeats nothing; otherwise only its
  // code and enhanced status code ("535 5.7.8"), with a note that the rest
  // was held back.
  SmtpReply Kept(const SmtpReply& reply) const;

 private:
  std::unordered_set<std::uint32_t> windows_;  // every kWindow-byte run, folded to lower case
  std::vector<std::string> whole_;             // secrets shorter than kWindow, folded
};

}  // namespace zel
