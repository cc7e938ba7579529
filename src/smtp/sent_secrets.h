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
  // The same for what a machine issued (an access or refresh token, and the
  // line that carried it): a few bytes of 30 random ones give nothing away,
  // while 4 bytes of them would match a server's own words ("535 5.7.8
  // Username and Password not accepted") about once in a thousand sign-ins.
  static constexpr std::size_t kIssuedWindow = 8;

  // A secret a person chose or was given to keep (a password, a client
  // secret), or its encoding.
  void Add(std::string_view secret);
  // A token an issuer made, or the line that carried one.
  void AddIssued(std::string_view token);
  bool Empty() const { return windows_.empty() && issuedWindows_.empty() && whole_.empty(); }

  // Whether `text` holds kWindow bytes in a row of any secret added with
  // Add, kIssuedWindow of any added with AddIssued (one shorter than its
  // window: the whole of it), ASCII letters in either case.
  bool Echoes(std::string_view text) const;

  // `reply` as it came when its text repeats nothing; otherwise only its
  // code and enhanced status code ("535 5.7.8"), with a note that the rest
  // was held back.
  SmtpReply Kept(const SmtpReply& reply) const;

 private:
  std::unordered_set<std::uint32_t> windows_;        // every kWindow-byte run, folded to lower case
  std::unordered_set<std::uint64_t> issuedWindows_;  // every kIssuedWindow-byte run, folded
  std::vector<std::string> whole_;                   // secrets shorter than their window, folded
};

}  // namespace zel
