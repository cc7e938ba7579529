// SPDX-License-Identifier: MIT
// Cuts the bytes an SMTP server sends into whole replies. Owned by one
// session and used by its thread; holds no socket, so any byte source can
// feed it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel {

struct SmtpReply {
  int code = 0;      // the number at the start of the first line, 0 when none
  std::string text;  // the reply's lines as received, line ends included
};

// The enhanced status code (RFC 3463) after the code of a reply's first
// line, "4.7.1", when it has one whose class agrees with the code's first
// digit (RFC 2034); empty otherwise.
std::string EnhancedStatusCode(std::string_view replyText);

class CReplyReader {
 public:
  // The most a reply may take, line ends included.
  static constexpr std::size_t kMaxReplySize = 64 * 1024;

  enum class Status { NeedMore, Complete, TooLong };

  // Bytes as they arrived, any number at a time.
  void Append(std::string_view bytes);
  // Takes the next whole reply off the bytes appended so far; what follows
  // it stays for the next call. TooLong when the reply in front passes
  // kMaxReplySize; the reader is of no further use then.
  Status Next(SmtpReply* reply);

  std::size_t Buffered() const { return pending_.size(); }
  // Whether a whole reply is here: Next would give one without more bytes.
  bool HasWhole() const;

 private:
  std::string pending_;
  std::size_t scanned_ = 0;  // pending_[0, scanned_) holds whole continuation lines only
};

}  // namespace zel
