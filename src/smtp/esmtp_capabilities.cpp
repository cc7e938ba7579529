#include "smtp/esmtp_capabilities.h"

#include <cctype>
#include <charconv>

namespace zel {
namespace {

char Upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

bool SameWord(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (Upper(a[i]) != Upper(b[i])) return false;
  return true;
}

// The next word of `text` at `*at`, words parted by spaces, "=" or tabs
// (old servers write "AUTH=LOGIN").
std::string_view NextWord(std::string_view text, std::size_t* at) {
  auto isGap = [](char c) { return c == ' ' || c == '\t' || c == '='; };
  while (*at < text.size() && isGap(text[*at])) ++*at;
  const std::size_t start = *at;
  while (*at < text.size() && !isGap(text[*at])) ++*at;
  return text.substr(start, *at - start);
}

void ReadLine(std::string_view line, EsmtpCapabilities* caps) {
  std::size_t at = 0;
  const std::string_view keyword = NextWord(line, &at);
  if (SameWord(keyword, "STARTTLS")) caps->startTls = true;
  if (SameWord(keyword, "8BITMIME")) caps->eightBitMime = true;
  if (SameWord(keyword, "SIZE")) {
    const std::string_view figure = NextWord(line, &at);
    std::uint64_t limit = 0;
    const auto result = std::from_chars(figure.data(), figure.data() + figure.size(), limit);
    if (result.ec == std::errc() && result.ptr == figure.data() + figure.size()) caps->sizeLimit = limit;
  }
  if (SameWord(keyword, "AUTH")) {
    for (std::string_view m = NextWord(line, &at); !m.empty(); m = NextWord(line, &at)) {
      if (SameWord(m, "PLAIN")) caps->authPlain = true;
      if (SameWord(m, "LOGIN")) caps->authLogin = true;
      if (SameWord(m, "XOAUTH2")) caps->authXoauth2 = true;
      if (SameWord(m, "OAUTHBEARER")) caps->authOAuthBearer = true;
    }
  }
}

}  // namespace

EsmtpCapabilities ParseEhloReply(std::string_view reply) {
  EsmtpCapabilities caps;
  bool first = true;
  while (!reply.empty()) {
    const std::size_t lf = reply.find('\n');
    std::string_view line = reply.substr(0, lf);
    reply.remove_prefix(lf == std::string_view::npos ? reply.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "250-" or "250 " before the text; shorter lines carry nothing.
    if (!first && line.size() > 4) ReadLine(line.substr(4), &caps);
    first = false;
  }
  return caps;
}

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], kAlphabet[v & 63]};
  }
  if (i + 1 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == bytes.size()) {
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += {kAlphabet[v >> 18], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

bool FromBase64(std::string_view text, std::string& bytes) {
  bytes.clear();
  unsigned value = 0;
  int bits = 0;
  std::size_t padding = 0;
  for (char c : text) {
    int digit;
    if (c >= 'A' && c <= 'Z') digit = c - 'A';
    else if (c >= 'a' && c <= 'z') digit = c - 'a' + 26;
    else if (c >= '0' && c <= '9') digit = c - '0' + 52;
    else if (c == '+') digit = 62;
    else if (c == '/') digit = 63;
    else if (c == '=') {
      ++padding;
      continue;
    } else {
      return false;
    }
    if (padding != 0) return false;  // nothing after the padding
    value = (value << 6 | static_cast<unsigned>(digit)) & 0xffffff;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>((value >> bits) & 0xff));
    }
  }
  return padding <= 2 && (text.size() % 4 == 0 || padding == 0);
}

}  // namespace zel
