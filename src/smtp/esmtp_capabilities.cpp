// SPDX-License-Identifier: MIT

#include "smtp/esmtp_capabilities.h"

#include <cctype>
#include <charconv>

namespace zel {
namespace {

// Turns an EHLO reply into flags and a size limit in one pass. ParseEhloReply cuts the reply into
// lines, skips the first, strips the four-character prefix from the others and hands them to
// ReadLine. That takes words off the front with NextWord and compares them by SameWord. Findings
// add up over the lines, and an unknown keyword leaves the result as it was.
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
  // An empty word means the text is used up, which ends the AUTH loop in ReadLine. `*at` is left
  // behind the word, so the next call goes on from there.
  return text.substr(start, *at - start);
}

void ReadLine(std::string_view line, EsmtpCapabilities* caps) {
  std::size_t at = 0;
  const std::string_view keyword = NextWord(line, &at);
  if (SameWord(keyword, "STARTTLS")) caps->startTls = true;
  if (SameWord(keyword, "8BITMIME")) caps->eightBitMime = true;
  if (SameWord(keyword, "PIPELINING")) caps->pipelining = true;
  if (SameWord(keyword, "CHUNKING")) caps->chunking = true;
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
    // A last line without a line end takes all that is left, so the loop still comes to its end.
    reply.remove_prefix(lf == std::string_view::npos ? reply.size() : lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "250-" or "250 " before the text; shorter lines carry nothing.
    if (!first && line.size() > 4) ReadLine(line.substr(4), &caps);
    first = false;
  }
  return caps;
}

}  // namespace zel
