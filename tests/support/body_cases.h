// SPDX-License-Identifier: MIT
// Bodies as a host may hand them over, and the exact bytes each must be on
// the wire after the header: the escaper's table, also sent through real
// servers end to end.
#pragma once

#include <string>
#include <vector>

namespace zel::test {

struct BodyCase {
  const char* label;
  std::string body;
  std::string wire;  // the escaped body and the terminator
};

inline std::vector<BodyCase> BodyCases() {
  return {
      {"plain CRLF body unchanged", "a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"lone period", ".", "..\r\n.\r\n"},
      {"lone period line", ".\r\n", "..\r\n.\r\n"},
      {"period line between others", "a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
      {"line beginning with a period and text", ".x\r\n", "..x\r\n.\r\n"},
      {"two periods", "..", "...\r\n.\r\n"},
      {"period inside a line untouched", "a.b\r\n", "a.b\r\n.\r\n"},
      {"final line without CRLF", "a\r\nb", "a\r\nb\r\n.\r\n"},
      {"empty body", "", "\r\n.\r\n"},
      {"empty lines kept", "\r\n\r\n", "\r\n\r\n.\r\n"},
      {"bare LF", "a\nb\n", "a\r\nb\r\n.\r\n"},
      {"bare CR", "a\rb\r", "a\r\nb\r\n.\r\n"},
      {"LF CR is two line breaks", "a\n\rb", "a\r\n\r\nb\r\n.\r\n"},
      {"smuggling \\n.\\n", "a\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"smuggling \\r.\\r", "a\r.\rb", "a\r\n..\r\nb\r\n.\r\n"},
      {"smuggling \\n.\\r\\n", "a\n.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"smuggling \\r\\n.\\n", "a\r\n.\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"smuggling \\r.\\r\\n", "a\r.\r\nb", "a\r\n..\r\nb\r\n.\r\n"},
      {"smuggling \\r\\n.\\r", "a\r\n.\rb", "a\r\n..\r\nb\r\n.\r\n"},
      {"smuggling at the end", "a\n.\n", "a\r\n..\r\n.\r\n"},
      {"NUL and 8-bit bytes pass", std::string("\0\xe4\xff\r\n", 5), std::string("\0\xe4\xff\r\n.\r\n", 8)},
  };
}

// What a server stores of `wire`: the terminator gone and the stuffing undone.
inline std::string Unstuffed(const std::string& wire) {
  std::string out;
  const std::string body = wire.substr(0, wire.size() - 3);
  bool lineStart = true;
  for (char c : body) {
    if (!(lineStart && c == '.')) out += c;
    lineStart = c == '\n';
  }
  return out;
}

}  // namespace zel::test
