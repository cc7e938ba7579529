// SPDX-License-Identifier: MIT

#include "record/kept_record.h"

#include <charconv>
#include <cstdio>

namespace zel {
namespace {

constexpr std::string_view kVersionField = "X-ZELMail-Record: ";
constexpr std::string_view kFromField = "X-ZELMail-Envelope-From: ";
constexpr std::string_view kToField = "X-ZELMail-Envelope-To: ";
constexpr std::string_view kFailureField = "X-ZELMail-Failure: ";
constexpr std::string_view kServerField = "X-ZELMail-Spool-Server: ";
constexpr std::string_view kPortField = "X-ZELMail-Spool-Port: ";
constexpr std::string_view kSecurityField = "X-ZELMail-Spool-Security: ";
constexpr std::string_view kSignInField = "X-ZELMail-Spool-Sign-In: ";
constexpr std::string_view kQueuedField = "X-ZELMail-Spool-Queued: ";
constexpr std::string_view kAttemptsField = "X-ZELMail-Spool-Attempts: ";
constexpr std::string_view kNextField = "X-ZELMail-Spool-Next: ";
constexpr std::string_view kLengthField = "X-ZELMail-Spool-Length: ";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// One line's value: no line break may end it early.
void AppendOneLine(std::string& out, std::string_view value) {
  for (char c : value) out += (c == '\r' || c == '\n') ? ' ' : c;
}

void AppendLine(std::string& out, std::string_view field, std::string_view value) {
  out.append(field);
  AppendOneLine(out, value);
  out.append("\r\n");
}

// Every CRLF, bare LF and bare CR becomes CRLF; the text ends in one.
void AppendWithCrlf(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      out += "\r\n";
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += c;
    }
  }
  if (out.size() - start < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
}

template <typename Number>
bool ReadNumber(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

bool IsSecurityWord(std::string_view word) { return word == "none" || word == "starttls" || word == "tls"; }

}  // namespace

std::string EntryAddress(std::string_view entry) {
  const std::size_t open = entry.rfind('<');
  const std::size_t close = open == std::string_view::npos ? open : entry.find('>', open);
  if (close == std::string_view::npos) return std::string(entry);
  return std::string(entry.substr(open + 1, close - open - 1));
}

std::string AddressList(const std::vector<std::string>& entries) {
  std::string text;
  for (const std::string& e : entries) {
    // Piece by piece: GCC 12 at -O3 misreads a literal + std::string as an
    // overlapping copy (-Wrestrict).
    text += text.empty() ? "<" : ",<";
    text += EntryAddress(e);
    text += '>';
  }
  return text;
}

std::string CrlfBody(std::string_view body) {
  std::string out;
  out.reserve(body.size() + body.size() / 32 + 2);
  AppendWithCrlf(out, body);
  return out;
}

const char* SecurityWord(SmtpSecurity::Mode mode) {
  switch (mode) {
    case SmtpSecurity::Mode::kNone: return "none";
    case SmtpSecurity::Mode::kStartTls: return "starttls";
    case SmtpSecurity::Mode::kTls: return "tls";
  }
  return "none";
}

bool IsDowngrade(std::string_view queued, std::string_view now) { return queued != "none" && now == "none"; }

std::string SignInDigest(std::string_view user, std::string_view mechanism, std::string_view tokenSource) {
  if (user.empty() && tokenSource.empty()) return "none";
  // FNV-1a over the three, each preceded by its length so that no two
  // different triples run together into the same bytes.
  std::uint64_t hash = 14695981039346656037ull;
  const auto add = [&hash](std::string_view part) {
    const std::string length = std::to_string(part.size()) + ":";
    for (std::string_view piece : {std::string_view(length), part})
      for (unsigned char c : piece) {
        hash ^= c;
        hash *= 1099511628211ull;
      }
  };
  add(user);
  add(mechanism);
  add(tokenSource);
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string RecordText(const KeptRecord& r) {
  std::string text;
  text.reserve(r.header.size() + r.body.size() + r.body.size() / 32 + 512);
  text.append(kVersionField).append(std::to_string(kRecordVersion)).append("\r\n");
  text.append(kFromField).append("<");
  AppendOneLine(text, r.from);
  text.append(">\r\n");
  for (const std::string& to : r.to) AppendLine(text, kToField, to);
  for (const std::string& failure : r.history) AppendLine(text, kFailureField, failure);
  std::string mail = r.header;
  AppendWithCrlf(mail, r.body);
  if (r.spool) {
    const SpoolFields& s = *r.spool;
    AppendLine(text, kServerField, s.server);
    AppendLine(text, kPortField, std::to_string(s.port));
    AppendLine(text, kSecurityField, s.security);
    if (!s.signIn.empty()) AppendLine(text, kSignInField, s.signIn);
    AppendLine(text, kQueuedField, std::to_string(s.queued));
    AppendLine(text, kAttemptsField, std::to_string(s.attempts));
    AppendLine(text, kNextField, std::to_string(s.next));
    // The mail's length, so that an entry cut short is told from a whole one.
    AppendLine(text, kLengthField, std::to_string(mail.size()));
  }
  text.append(mail);
  return text;
}

RecordRead ReadRecord(std::string_view text, KeptRecord& r, std::string& why) {
  r = KeptRecord{};
  if (text.size() > kMaxRecordBytes) {
    why = "larger than any record (" + std::to_string(kMaxRecordBytes) + " bytes)";
    return RecordRead::kBroken;
  }
  // A NUL byte is in no mail the library keeps.
  if (text.find('\0') != std::string_view::npos) {
    why = "it holds a NUL byte";
    return RecordRead::kBroken;
  }
  const auto broken = [&why](std::string text) {
    why = std::move(text);
    return RecordRead::kBroken;
  };
  bool from = false, version = false;
  SpoolFields s;
  bool anySpool = false, server = false, port = false, security = false, queued = false, attempts = false,
       next = false, length = false;
  std::size_t mailLength = 0;
  for (bool first = true;; first = false) {
    const std::size_t end = text.find("\r\n");
    if (end == std::string_view::npos) return broken("cut short in its envelope");
    const std::string_view line = text.substr(0, end);
    bool ok = true, spoolLine = true;
    if (StartsWith(line, kVersionField)) {
      unsigned number = 0;
      if (!first || version) return broken("a version line out of place");
      version = true;
      if (!ReadNumber(line.substr(kVersionField.size()), number) || number != kRecordVersion) {
        why = "record version " + std::string(line.substr(kVersionField.size(), 20)) + ", not " +
              std::to_string(kRecordVersion);
        return RecordRead::kUnknownVersion;
      }
      spoolLine = false;
    } else if (StartsWith(line, kFromField)) {
      r.from = EntryAddress(line.substr(kFromField.size()));
      from = true;
      spoolLine = false;
    } else if (StartsWith(line, kToField)) {
      r.to.emplace_back(line.substr(kToField.size()));
      spoolLine = false;
    } else if (StartsWith(line, kFailureField)) {
      r.history.emplace_back(line.substr(kFailureField.size()));
      spoolLine = false;
    } else if (StartsWith(line, kServerField)) {
      s.server = line.substr(kServerField.size());
      ok = server = !s.server.empty();
    } else if (StartsWith(line, kPortField)) {
      ok = port = ReadNumber(line.substr(kPortField.size()), s.port) && s.port > 0 && s.port <= 65535;
    } else if (StartsWith(line, kSecurityField)) {
      s.security = line.substr(kSecurityField.size());
      ok = security = IsSecurityWord(s.security);
    } else if (StartsWith(line, kSignInField)) {
      s.signIn = line.substr(kSignInField.size());
      ok = !s.signIn.empty();
    } else if (StartsWith(line, kQueuedField)) {
      ok = queued = ReadNumber(line.substr(kQueuedField.size()), s.queued);
    } else if (StartsWith(line, kAttemptsField)) {
      ok = attempts = ReadNumber(line.substr(kAttemptsField.size()), s.attempts);
    } else if (StartsWith(line, kNextField)) {
      ok = next = ReadNumber(line.substr(kNextField.size()), s.next);
    } else if (StartsWith(line, kLengthField)) {
      ok = length = ReadNumber(line.substr(kLengthField.size()), mailLength);
    } else {
      break;
    }
    anySpool = anySpool || spoolLine;
    if (!ok) return broken("a wrong value: " + std::string(line.substr(0, 60)));
    text.remove_prefix(end + 2);
  }
  if (!from || r.to.empty()) return broken("an envelope line missing");
  if (anySpool) {
    if (!server || !port || !security || !queued || !attempts || !next || !length)
      return broken("an envelope line missing");
    if (text.size() != mailLength)
      return broken("the mail is " + std::to_string(text.size()) + " bytes, not " + std::to_string(mailLength));
    r.spool = std::move(s);
  }
  const std::size_t headerEnd = text.find("\r\n\r\n");
  if (headerEnd == std::string_view::npos) return broken("the mail has no end of header");
  r.header = text.substr(0, headerEnd + 4);
  r.body = text.substr(headerEnd + 4);
  return RecordRead::kRead;
}

}  // namespace zel
