// SPDX-License-Identifier: MIT

#include "library/dead_letter.h"

#include <cstdio>

#include "library/delivery_log.h"
#include "platform/private_files.h"
#include "platform/process_environment.h"

namespace zel {
namespace {

// Every CRLF, bare LF and bare CR becomes CRLF; the text ends in one.
void AppendWithCrlf(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
}

// One header line's value: no line break may end it early.
std::string OneLine(std::string_view value) {
  std::string out;
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
  return out;
}

}  // namespace

std::string DeadLetterText(std::string_view from, const std::vector<std::string>& recipients,
                           const std::vector<std::string>& failures, std::string_view header,
                           std::string_view body) {
  std::string text;
  text.reserve(header.size() + body.size() + body.size() / 32 + 256);
  text.append(kEnvelopeFromField).append("<").append(OneLine(from)).append(">\r\n");
  for (const std::string& r : recipients) text.append(kEnvelopeToField).append(OneLine(r)).append("\r\n");
  for (const std::string& f : failures) text.append(kFailureField).append(OneLine(f)).append("\r\n");
  text.append(header);
  text.append(CrlfBody(body));
  return text;
}

std::string CrlfBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 2);
  AppendWithCrlf(out, body);
  return out;
}

std::string TimedFileName(std::atomic<unsigned>& counter, std::string_view suffix) {
  std::string stamp;
  for (char c : UtcTimestamp())  // 2026-12-24T05:30:00.123Z
    if (c != '-' && c != ':') stamp += c;
  char number[16];
  std::snprintf(number, sizeof number, "%06u", counter.fetch_add(1) + 1);
  return stamp + "-" + std::to_string(platform::ProcessId()) + "-" + number + std::string(suffix);
}

std::string CDeadLetters::Keep(std::string_view text, std::string& why) {
  // A name taken already (a library loaded again in the same process) is
  // never overwritten: the next number is tried. The UTC time comes first,
  // so that names sort in the order the mails failed.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const std::string name = TimedFileName(counter_, ".eml");
    bool exists = false;
    if (platform::WriteFileAtomically(directory_, name, text, why, exists))
      return platform::JoinPath(directory_, name);
    if (!exists) return {};
  }
  return {};
}

}  // namespace zel
