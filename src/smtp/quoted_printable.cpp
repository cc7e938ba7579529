// SPDX-License-Identifier: MIT

#include "smtp/quoted_printable.h"

#include <algorithm>
#include <cstring>

namespace zel {
namespace {

constexpr std::size_t kLongestEncodedLine = 76;  // RFC 2045, rule 5, the soft break's "=" included
constexpr char kHex[] = "0123456789ABCDEF";

bool IsBreak(char c) { return c == '\r' || c == '\n'; }

// The last `c` among the `n` bytes at `p`, or null.
const char* LastOf(const char* p, std::size_t n, char c) {
#if defined(__GLIBC__)
  return static_cast<const char*>(::memrchr(p, c, n));
#else
  while (n > 0)
    if (p[--n] == c) return p + n;
  return nullptr;
#endif
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

bool HasOverlongLine(std::string_view body) {
  // A line too long is a stretch of more than kLongestLine bytes without a
  // CR or an LF. So each window of kLongestLine + 1 bytes from where a line
  // begins must hold a break, and the next line begins after the window's
  // last one: one backward search per window, not one call per line.
  constexpr std::size_t kWindow = kLongestLine + 1;
  const char* p = body.data();
  const char* const end = p + body.size();
  while (static_cast<std::size_t>(end - p) >= kWindow) {
    const char* const lf = LastOf(p, kWindow, '\n');
    const char* const tail = lf != nullptr ? lf + 1 : p;
    const char* const cr = LastOf(tail, static_cast<std::size_t>(p + kWindow - tail), '\r');
    const char* const last = cr != nullptr ? cr : lf;
    if (last == nullptr) return true;
    p = last + 1;
  }
  return false;
}

void CQuotedPrintableEncoder::Put(char c, bool literal, std::string& out) {
  const std::size_t width = literal ? 1 : 3;
  if (column_ + width > kLongestEncodedLine - 1) {  // room for the soft break's "="
    out.append("=\r\n", 3);
    column_ = 0;
  }
  if (literal) {
    out += c;
  } else {
    const auto u = static_cast<unsigned char>(c);
    const char code[3] = {'=', kHex[u >> 4], kHex[u & 15]};
    out.append(code, 3);
  }
  column_ += width;
}

void CQuotedPrintableEncoder::Encode(std::string_view piece, std::string& out) {
  out.reserve(out.size() + piece.size() + piece.size() / 8 + 16);
  if (piece.empty()) return;  // a CR that waits still waits
  std::size_t i = 0;
  if (pendingCr_) {
    pendingCr_ = false;
    if (piece[0] == '\n') i = 1;  // its CRLF is out already
  }
  for (; i < piece.size(); ++i) {
    const char c = piece[i];
    if (IsBreak(c)) {
      if (pendingBlank_ != 0) {  // white space ending a line is encoded
        Put(pendingBlank_, false, out);
        pendingBlank_ = 0;
      }
      out.append("\r\n", 2);
      column_ = 0;
      if (c == '\r') {
        if (i + 1 < piece.size()) {
          if (piece[i + 1] == '\n') ++i;
        } else {
          pendingCr_ = true;
        }
      }
      continue;
    }
    if (pendingBlank_ != 0) {  // followed by more of the line: as it is
      Put(pendingBlank_, true, out);
      pendingBlank_ = 0;
    }
    if (c == ' ' || c == '\t') {
      pendingBlank_ = c;
      continue;
    }
    // A run of plain bytes goes out in whole stretches up to the soft break.
    std::size_t run = i;
    while (run < piece.size()) {
      const auto u = static_cast<unsigned char>(piece[run]);
      if (u < 33 || u > 126 || u == '=') break;
      ++run;
    }
    if (run == i) {
      Put(c, false, out);
      continue;
    }
    while (i < run) {
      if (column_ >= kLongestEncodedLine - 1) {
        out.append("=\r\n", 3);
        column_ = 0;
      }
      const std::size_t n = std::min(run - i, kLongestEncodedLine - 1 - column_);
      out.append(piece.data() + i, n);
      column_ += n;
      i += n;
    }
    --i;  // the loop's ++i
  }
}

void CQuotedPrintableEncoder::Finish(std::string& out) {
  if (pendingBlank_ != 0) {  // white space ending the body is encoded too
    Put(pendingBlank_, false, out);
    pendingBlank_ = 0;
  }
  pendingCr_ = false;
}

std::string EncodeQuotedPrintable(std::string_view body) {
  std::string out;
  CQuotedPrintableEncoder encoder;
  encoder.Encode(body, out);
  encoder.Finish(out);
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
