// SPDX-License-Identifier: MIT
// The body rules written the plain way, byte by byte, for tests and fuzz
// targets to hold the streaming escaper against: every CRLF, bare LF and
// bare CR becomes one CRLF, the body ends in CRLF, and a line that begins
// with "." gets one more.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zel::test {

inline std::string PlainEscape(std::string_view body) {
  std::string lines;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    if (body[i] == '\r' || body[i] == '\n')
      lines += "\r\n";
    else
      lines += body[i];
  }
  if (lines.size() < 2 || lines.compare(lines.size() - 2, 2, "\r\n") != 0) lines += "\r\n";
  std::string out;
  bool lineStart = true;
  for (char c : lines) {
    if (lineStart && c == '.') out += '.';
    out += c;
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace zel::test
