// SPDX-License-Identifier: MIT
// The two header values that no test can know ahead, the Date and the
// Message-ID, masked as "*" so that the rest of a composed mail is compared
// byte for byte.
#pragma once

#include <string>

namespace zel::test {

// `text` with the value of its first "Date: " and "Message-ID: " lines
// (each at the start of a line) replaced by "*".
inline std::string Masked(std::string text) {
  for (const char* name : {"Date: ", "Message-ID: "}) {
    const std::string key = std::string("\n") + name;
    std::size_t at = text.compare(0, key.size() - 1, name) == 0 ? 0 : text.find(key);
    if (at == std::string::npos) continue;
    if (at != 0 || text[0] == '\n') at += 1;
    const std::size_t start = at + key.size() - 1;
    std::size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    text.replace(start, end - start, "*");
  }
  return text;
}

}  // namespace zel::test
