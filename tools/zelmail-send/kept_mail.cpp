// SPDX-License-Identifier: MIT

#include "kept_mail.h"

#include <string_view>

#include "smtp/encoded_words.h"
#include "smtp/quoted_printable.h"

namespace zelmail_send {
namespace {

// Reads and writes the text of a kept mail: envelope lines under these three prefixes, then the
// mail itself. Parsing takes the envelope lines off the front, keeps the rest untouched in `mail`,
// and derives a decoded subject and body from it. Writing puts the envelope back before that same
// `mail`, so changes to the subject or body do not reach the text. The prefixes serve both
// directions and must match byte for byte, the space included.
constexpr std::string_view kFrom = "X-ZELMail-Envelope-From: ";
constexpr std::string_view kTo = "X-ZELMail-Envelope-To: ";
constexpr std::string_view kFailure = "X-ZELMail-Failure: ";

bool StartsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string EntryAddress(const std::string& entry) {
  const std::size_t open = entry.find('<');
  const std::size_t close = entry.find('>', open);
  if (open == std::string::npos || close == std::string::npos) return entry;
  return entry.substr(open + 1, close - open - 1);
}

bool ParseKeptMail(const std::string& text, KeptMail& kept) {
  kept = KeptMail{};
  std::size_t at = 0;
  bool sawFrom = false;
  for (;;) {
    // Each envelope line must end in CRLF. The lines may come in any order, and the first one with
    // another prefix starts the mail.
    const std::size_t end = text.find("\r\n", at);
    if (end == std::string::npos) return false;
    const std::string_view line(text.data() + at, end - at);
    if (StartsWith(line, kFrom)) {
      kept.from = EntryAddress(std::string(line.substr(kFrom.size())));
      sawFrom = true;
    } else if (StartsWith(line, kTo)) {
      kept.to.emplace_back(line.substr(kTo.size()));
    } else if (StartsWith(line, kFailure)) {
      kept.failures.emplace_back(line.substr(kFailure.size()));
    } else {
      break;
    }
    at = end + 2;
  }
  kept.mail = text.substr(at);
  const std::size_t headerEnd = kept.mail.find("\r\n\r\n");
  // A sender line, at least one recipient and the blank line after the header are required. The
  // sender's address itself may be empty, as in "<>".
  if (!sawFrom || kept.to.empty() || headerEnd == std::string::npos) return false;
  // The CRLF put in front lets the first field be found like the others, by the line break before
  // its name. The one kept at the end means the search for a value's end always finds something.
  const std::string header = "\r\n" + kept.mail.substr(0, headerEnd + 2);
  // A field's value with its folds: the lines after it that begin with a
  // space or a tab.
  const auto value = [&header](std::string_view name) -> std::string {
    const std::size_t at = header.find("\r\n" + std::string(name) + ": ");
    if (at == std::string::npos) return {};
    // The 4 is the CRLF before the name and the ": " after it; for "Subject" the value starts 11
    // characters on.
    const std::size_t start = at + 4 + name.size();
    std::size_t end = header.find("\r\n", start);
    while (end + 2 < header.size() && (header[end + 2] == ' ' || header[end + 2] == '\t'))
      end = header.find("\r\n", end + 2);
    return header.substr(start, end - start);
  };
  // Handed to the library as the host first gave them, which encodes them
  // again as it sends.
  kept.subject = zel::DecodeHeaderValue(value("Subject"));
  kept.body = kept.mail.substr(headerEnd + 4);
  if (value("Content-Transfer-Encoding") == "quoted-printable") kept.body = zel::DecodeQuotedPrintable(kept.body);
  return true;
}

// `from` was stored without its brackets and gets them back here; the recipients were stored as
// whole entries and go out unchanged.
std::string KeptMailText(const KeptMail& kept) {
  std::string text;
  text.append(kFrom).append("<" + kept.from + ">\r\n");
  for (const std::string& entry : kept.to) text.append(kTo).append(entry).append("\r\n");
  for (const std::string& failure : kept.failures) text.append(kFailure).append(failure).append("\r\n");
  return text + kept.mail;
}

std::string RecipientList(const std::vector<std::string>& entries) {
  std::string list;
  for (const std::string& entry : entries) {
    if (!list.empty()) list += ';';
    list += entry;
  }
  return list;
}

}  // namespace zelmail_send
