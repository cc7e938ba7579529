// SPDX-License-Identifier: MIT

#include "smtp/quoted_printable.h"

#include <cstring>

namespace zel {
namespace {

constexpr std::size_t kLongestEncodedLine = 76;  // RFC 2045, rule 5, the soft break's "=" included
constexpr char kHex[] = "0123456789ABCDEF";

bool IsBreak(char c) { return c == '\r' || c == '\n'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool HasOverlongLine(std::string_view body) {
  // Line feeds end most lines, and memchr finds them fast; only a stretch
  // long enough to matter is looked through for carriage returns.
  const char* p = body.data();
  const char* const end = p + body.size();
  while (p < end) {
    const void* found = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    const char* const lineEnd = found != nullptr ? static_cast<const char*>(found) : end;
    if (static_cast<std::size_t>(lineEnd - p) > kLongestLine) {
      std::size_t run = 0;
      for (const char* q = p; q < lineEnd; ++q) {
        run = *q == '\r' ? 0 : run + 1;
        if (run > kLongestLine) return true;
      }
    }
    p = lineEnd + 1;
  }
  return false;
}

std::string EncodeQuotedPrintable(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 8 + 16);
  std::size_t column = 0;
  const auto put = [&](const char* text, std::size_t n) {
    if (column + n > kLongestEncodedLine - 1) {  // room for the soft break's "="
      out += "=\r\n";
      column = 0;
    }
    out.append(text, n);
    column += n;
  };
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (IsBreak(c)) {
      out += "\r\n";
      column = 0;
      if (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    const bool endsLine = i + 1 == body.size() || IsBreak(body[i + 1]);
    const bool literal = (u >= 33 && u <= 126 && c != '=') || ((c == ' ' || c == '\t') && !endsLine);
    if (literal) {
      put(&c, 1);
    } else {
      const char code[3] = {'=', kHex[u >> 4], kHex[u & 15]};
      put(code, 3);
    }
  }
  return out;
}

std::string DecodeQuotedPrintable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
      continue;
    }
    if (i + 2 < text.size() && text[i + 1] == '\r' && text[i + 2] == '\n') {
      i += 2;  // a soft break
    } else if (i + 1 < text.size() && text[i + 1] == '\n') {
      i += 1;
    } else if (i + 2 < text.size() && HexValue(text[i + 1]) >= 0 && HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) << 4 | HexValue(text[i + 2]));
      i += 2;
    } else {
      out += '=';
    }
  }
  return out;
}

}  // namespace zel
