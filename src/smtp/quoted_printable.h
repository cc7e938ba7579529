// SPDX-License-Identifier: MIT
// Quoted-printable bodies (RFC 2045, section 6.7), for the one mail that
// cannot go as 8bit: a line longer than RFC 5322's 998 octets, which some
// servers refuse ("500 Line too long") and others break. Pure functions of
// their arguments; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel {

// RFC 5321 and RFC 5322: the longest line, CRLF aside.
inline constexpr std::size_t kLongestLine = 998;

// Whether a line of `body` (CRLF, bare LF and bare CR all end one) is
// longer than kLongestLine octets.
bool HasOverlongLine(std::string_view body);

// Quoted-printable text of a body that arrives in pieces of any size: its
// line breaks become CRLF, every byte outside printable ASCII, "=" and a
// space or tab ending a line become "=XX", and soft breaks ("=" CRLF) keep
// every line within 76 characters. The text ends in CRLF where the body
// ended in a line break; it does not depend on where the pieces are cut.
// Used by one thread.
class CQuotedPrintableEncoder {
 public:
  // Appends the encoding of the next piece to `out`; a space, tab or CR at
  // the piece's end waits for the next byte.
  void Encode(std::string_view piece, std::string& out);
  // Appends what waits: the body has ended.
  void Finish(std::string& out);

 private:
  // `c` as it is or as "=XX", after a soft break where the line is full.
  void Put(char c, bool literal, std::string& out);

  std::size_t column_ = 0;
  char pendingBlank_ = 0;    // a space or tab whose next byte is not known yet
  bool pendingCr_ = false;   // a CR ended the last piece: its LF may open this one
};

// The whole of `body` at once.
std::string EncodeQuotedPrintable(std::string_view body);

// Undoes EncodeQuotedPrintable (and any well-formed quoted-printable text):
// soft breaks go, "=XX" become their bytes, line ends stay as they are; a
// malformed "=" is kept as it stands.
std::string DecodeQuotedPrintable(std::string_view text);

}  // namespace zel
