// SPDX-License-Identifier: MIT

#include "smtp/sent_secrets.h"

#include <algorithm>

namespace zel {
namespace {

unsigned char Folded(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

// The `Size` bytes of `text` from `at`, folded, as one number.
template <typename Window, std::size_t Size = sizeof(Window)>
Window WindowAt(std::string_view text, std::size_t at) {
  Window window = 0;
  for (std::size_t i = 0; i < Size; ++i) window = static_cast<Window>(window << 8 | Folded(text[at + i]));
  return window;
}

static_assert(sizeof(std::uint32_t) == CSentSecrets::kWindow && sizeof(std::uint64_t) == CSentSecrets::kIssuedWindow);

std::string FoldedCopy(std::string_view text) {
  std::string folded;
  folded.reserve(text.size());
  for (char c : text) folded += static_cast<char>(Folded(c));
  return folded;
}

template <typename Window>
bool AnyWindowOf(const std::unordered_set<Window>& windows, std::string_view text) {
  if (windows.empty()) return false;
  for (std::size_t at = 0; at + sizeof(Window) <= text.size(); ++at)
    if (windows.count(WindowAt<Window>(text, at)) != 0) return true;
  return false;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Where the digits of `text` from `at` end, when there are `least` to
// `most` of them; npos otherwise.
std::size_t Digits(std::string_view text, std::size_t at, std::size_t least, std::size_t most) {
  std::size_t end = at;
  while (end < text.size() && end - at < most && IsDigit(text[end])) ++end;
  return end - at >= least && (end == text.size() || !IsDigit(text[end])) ? end : std::string_view::npos;
}

// The length of the reply code and the enhanced status code (RFC 3463:
// class.subject.detail) at the start of `line`, with the separator between
// them: "535 5.7.8" of "535 5.7.8 no"; just the code when there is no
// enhanced one.
std::size_t CodesLength(std::string_view line) {
  if (Digits(line, 0, 3, 3) != 3) return 0;
  if (line.size() < 5 || (line[3] != ' ' && line[3] != '-')) return 3;
  std::size_t at = 4;
  if (line[at] < '2' || line[at] > '5' || at + 1 >= line.size() || line[at + 1] != '.') return 3;
  at = Digits(line, at + 2, 1, 3);
  if (at == std::string_view::npos || at >= line.size() || line[at] != '.') return 3;
  at = Digits(line, at + 1, 1, 3);
  return at == std::string_view::npos ? 3 : at;
}

}  // namespace

void CSentSecrets::Add(std::string_view secret) {
  if (secret.empty()) return;
  if (secret.size() < kWindow) return whole_.push_back(FoldedCopy(secret));
  for (std::size_t at = 0; at + kWindow <= secret.size(); ++at) windows_.insert(WindowAt<std::uint32_t>(secret, at));
}

void CSentSecrets::AddIssued(std::string_view token) {
  if (token.empty()) return;
  if (token.size() < kIssuedWindow) return whole_.push_back(FoldedCopy(token));
  for (std::size_t at = 0; at + kIssuedWindow <= token.size(); ++at)
    issuedWindows_.insert(WindowAt<std::uint64_t>(token, at));
}

bool CSentSecrets::Echoes(std::string_view text) const {
  if (AnyWindowOf(windows_, text) || AnyWindowOf(issuedWindows_, text)) return true;
  if (whole_.empty()) return false;
  const std::string folded = FoldedCopy(text);
  return std::any_of(whole_.begin(), whole_.end(),
                     [&folded](const std::string& s) { return folded.find(s) != std::string::npos; });
}

SmtpReply CSentSecrets::Kept(const SmtpReply& reply) const {
  if (Empty()) return reply;
  const std::string_view text = reply.text;
  const std::string_view first = text.substr(0, text.find_first_of("\r\n"));
  // The codes are the server's own words, not ours: only the rest is looked at.
  const std::size_t codes = CodesLength(first);
  if (!Echoes(text.substr(codes))) return reply;
  SmtpReply kept;
  kept.code = reply.code;
  // One line, as a one-line reply would read, whatever line the echo was on.
  kept.text.assign(first.substr(0, codes));
  if (kept.text.size() > 3) kept.text[3] = ' ';
  kept.text += kept.text.empty() ? "(the reply repeats what was sent, not shown)\r\n"
                                 : " (the rest of the reply repeats what was sent, not shown)\r\n";
  return kept;
}

}  // namespace zel
