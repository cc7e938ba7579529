// SPDX-License-Identifier: MIT

#include "smtp/reply_reader.h"

namespace zel {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "NNN-": more lines of the same reply follow. Anything else ends it, also
// a line that is no reply line at all, so that garbage fails the step it
// answers instead of holding the session until its time limit.
bool IsContinuation(std::string_view line) {
  return line.size() >= 4 && IsDigit(line[0]) && IsDigit(line[1]) && IsDigit(line[2]) && line[3] == '-';
}

bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The number at the start of the first three characters, read the way
// "%d" reads it (white space, a sign, digits: " 25" is 25, "-1x" is -1);
// 0 when they hold none. By hand: sscanf, once a reply, showed in the
// delivery's profile.
int ReplyCode(std::string_view firstLine) {
  const std::string_view head = firstLine.substr(0, 3);
  std::size_t at = 0;
  while (at < head.size() && IsSpace(head[at])) ++at;
  const bool negative = at < head.size() && head[at] == '-';
  if (at < head.size() && (head[at] == '-' || head[at] == '+')) ++at;
  int code = 0;
  for (; at < head.size() && IsDigit(head[at]); ++at) code = code * 10 + (head[at] - '0');
  return negative ? -code : code;
}

// Up to `most` digits at `text[*at]`, at least one; advances `*at`.
bool Digits(std::string_view text, std::size_t* at, std::size_t most) {
  const std::size_t start = *at;
  while (*at < text.size() && *at - start < most && IsDigit(text[*at])) ++*at;
  return *at > start;
}

}  // namespace

std::string EnhancedStatusCode(std::string_view replyText) {
  // "NNN" and a space or hyphen, then class.subject.detail.
  if (replyText.size() < 6 || !IsDigit(replyText[0]) || !IsDigit(replyText[1]) || !IsDigit(replyText[2]) ||
      (replyText[3] != ' ' && replyText[3] != '-'))
    return {};
  const char cls = replyText[4];
  if (cls != replyText[0] || (cls != '2' && cls != '4' && cls != '5') || replyText[5] != '.') return {};
  std::size_t at = 6;
  if (!Digits(replyText, &at, 3) || at >= replyText.size() || replyText[at] != '.') return {};
  ++at;
  if (!Digits(replyText, &at, 3)) return {};
  // The code ends at a space or the line's end, not inside a longer word.
  if (at < replyText.size() && replyText[at] != ' ' && replyText[at] != '\r' && replyText[at] != '\n') return {};
  return std::string(replyText.substr(4, at - 4));
}

void CReplyReader::Append(std::string_view bytes) { pending_.append(bytes); }

bool CReplyReader::HasWhole() const {
  // pending_[0, scanned_) is continuation lines: a whole reply ends after it.
  for (std::size_t at = scanned_;;) {
    const std::size_t lf = pending_.find('\n', at);
    if (lf == std::string::npos || lf + 1 > kMaxReplySize) return false;
    std::string_view line(pending_.data() + at, lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!IsContinuation(line)) return true;
    at = lf + 1;
  }
}

CReplyReader::Status CReplyReader::Next(SmtpReply* reply) {
  for (;;) {
    const std::size_t lf = pending_.find('\n', scanned_);
    if (lf == std::string::npos) {
      // Without its line end, what is there must still leave room for one.
      return pending_.size() >= kMaxReplySize ? Status::TooLong : Status::NeedMore;
    }
    if (lf + 1 > kMaxReplySize) return Status::TooLong;
    std::string_view line(pending_.data() + scanned_, lf - scanned_);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    scanned_ = lf + 1;
    if (IsContinuation(line)) continue;

    const std::size_t firstEnd = pending_.find('\n');
    std::string_view first(pending_.data(), firstEnd);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    reply->code = ReplyCode(first);
    reply->text.assign(pending_, 0, scanned_);
    pending_.erase(0, scanned_);
    scanned_ = 0;
    return Status::Complete;
  }
}

}  // namespace zel
