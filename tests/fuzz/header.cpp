// SPDX-License-Identifier: MIT
// Header composition for any sender, subject, mailer name and recipients,
// CR and LF included: every line ends in CRLF, no value starts a field of
// its own (the ten fields come in their order, values without CR and LF,
// folded only in To, Cc and Subject), one empty line, the last, ends the
// header, and a reader gets every display name and the subject back whole:
// a phrase, a quoted string, or encoded words that decode to the host's
// bytes (8-bit and control bytes but tab never raw), a plain subject in
// lines of at most 998 octets, folded at a blank before 78 where it can,
// encoded ones in lines of at most 78. The input is
// split at NUL bytes: sender, subject, mailer name, then address and name
// pairs that go to To, Cc and Bcc in turn.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "smtp/encoded_words.h"
#include "smtp/outgoing_message.h"

namespace {

std::string Clean(std::string_view value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

// An address as the header shows it: no control byte at all.
std::string CleanAddress(std::string_view value) {
  std::string out;
  for (char c : value)
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) out += c;
  return out;
}

// Whether a display name goes as encoded words.
bool Encoded(std::string_view core) { return zel::NeedsEncoding(core) || zel::HasOverlongWord(core); }

bool IsPhraseChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == ' ' || (u < 0x80 && std::isalnum(u)) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Reads the entries of a To or Cc value as a mail reader would, each name
// a phrase or a quoted string between its outer spaces, and checks each
// against what was added.
bool ReadsBackAs(std::string_view folded, const std::vector<zel::RecipientEntry>& list) {
  // Unfolded first, as a reader does; a fold may have brought a blank of
  // its own before a name, where blanks mean nothing.
  std::string value;
  for (size_t i = 0; i < folded.size(); ++i) {
    if (folded.compare(i, 2, "\r\n") == 0 && i + 2 < folded.size() && (folded[i + 2] == ' ' || folded[i + 2] == '\t'))
      ++i;
    else
      value += folded[i];
  }
  size_t at = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0 && (at >= value.size() || value[at++] != ',')) return false;
    const std::string name = Clean(list[i].name);
    const size_t first = name.find_first_not_of(' ');
    const size_t last = first == std::string::npos ? 0 : name.find_last_not_of(' ');
    const std::string core = first == std::string::npos ? "" : name.substr(first, last - first + 1);
    const std::string outerLeft = name.substr(0, first == std::string::npos ? name.size() : first);
    const std::string outerRight = first == std::string::npos ? "" : name.substr(last + 1);
    size_t blanks = 0;
    while (at + blanks < value.size() && value[at + blanks] == ' ') ++blanks;
    if (blanks < outerLeft.size() || (blanks > outerLeft.size() + 1)) return false;
    at += blanks;
    const bool quoted = core.size() >= 2 && core.front() == '"' && core.back() == '"';
    if (Encoded(core)) {
      // Encoded words up to the address, then the outer spaces or a fold's.
      std::string text = core;
      if (quoted) {
        text.clear();
        for (size_t k = 1; k + 1 < core.size(); ++k) text += core[k] == '\\' && k + 2 < core.size() ? core[++k] : core[k];
      }
      const size_t open = value.find('<', at);
      if (open == std::string_view::npos) return false;
      const std::string_view words = std::string_view(value).substr(at, open - at);
      if (zel::NeedsEncoding(words)) return false;
      const std::string read = zel::DecodeHeaderValue(words);
      if (read.compare(0, text.size(), text) != 0 ||
          read.find_first_not_of(' ', text.size()) != std::string::npos)
        return false;
      at = open;
    } else if (quoted) {
      if (value.substr(at, core.size()) != core) return false;  // quoted already: as it was
      at += core.size();
    } else if (at < value.size() && value[at] == '"' &&
               !std::all_of(core.begin(), core.end(), IsPhraseChar)) {
      std::string read;
      for (++at; at < value.size() && value[at] != '"'; ++at) {
        if (value[at] == '\\' && ++at == value.size()) return false;
        read += value[at];
      }
      if (at++ == value.size() || read != core) return false;
    } else {
      if (!std::all_of(core.begin(), core.end(), IsPhraseChar) || value.substr(at, core.size()) != core)
        return false;
      at += core.size();
    }
    if (!Encoded(core)) {
      if (value.substr(at, outerRight.size()) != outerRight) return false;
      at += outerRight.size();
    }
    std::string address = "<";
    address.append(CleanAddress(list[i].address)).append(">");
    if (value.substr(at, address.size()) != address) return false;
    at += address.size();
  }
  return at == value.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = zel::fuzz::Bytes(data, size);
  std::vector<std::string> fields;
  for (size_t start = 0;;) {
    const size_t end = input.find('\0', start);
    fields.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  fields.resize(std::max<size_t>(fields.size(), 3));

  zel::COutgoingMessage message;
  message.from = fields[0];
  message.subject = fields[1];
  message.mailerName = fields[2];
  message.clock = [] { return int64_t{1700000000}; };
  for (size_t i = 3; i < fields.size(); i += 2)
    message.AddRecipient(fields[i], i + 1 < fields.size() ? fields[i + 1] : "",
                         static_cast<zel::RecipientKind>((i - 3) / 2 % 3));
  message.Compose();
  const std::string& header = message.header;

  // Fields: a line that starts with a space or tab goes on the field
  // before it.
  std::vector<std::string> headerFields;
  std::vector<std::vector<std::string_view>> physical;
  for (size_t start = 0; start < header.size();) {
    const size_t end = header.find("\r\n", start);
    FUZZ_CHECK(end != std::string::npos, "header does not end in CRLF");
    const std::string_view line = std::string_view(header).substr(start, end - start);
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos, "CR or LF inside a line");
    if (!headerFields.empty() && !headerFields.back().empty() && !line.empty() && (line[0] == ' ' || line[0] == '\t')) {
      headerFields.back().append("\r\n").append(line);
      physical.back().push_back(line);
    } else {
      headerFields.emplace_back(line);
      physical.push_back({line});
    }
    start = end + 2;
  }
  FUZZ_CHECK(headerFields.size() == 11 && headerFields.back().empty(), "not ten fields and an empty line");

  const std::string cleanSubject = Clean(message.subject);
  // A plain subject comes back by unfolding alone; any other went as
  // encoded words.
  const std::string_view subjectValue = std::string_view(headerFields[8]).substr(9);
  std::string unfoldedSubject;
  for (size_t i = 0; i < subjectValue.size(); ++i) {
    if (subjectValue.compare(i, 2, "\r\n") == 0)
      ++i;
    else
      unfoldedSubject += subjectValue[i];
  }
  const bool encodedSubject = zel::NeedsEncoding(cleanSubject) || unfoldedSubject != cleanSubject;
  const std::string expected[] = {
      "From: " + CleanAddress(message.from),
      "",  // To and Cc: read back below
      "",
      "MIME-Version: 1.0",
      "Content-Type: text/plain; charset=utf-8",
      "Content-Transfer-Encoding: 8bit",
      "",  // Date: another target's concern
      "Message-ID: <" + message.messageId + ">",
      "",  // Subject: below
      "X-Mailer: " + Clean(message.mailerName),
  };
  const char* prefixes[] = {"From: ", "To: ", "Cc: ", "MIME-Version: ", "Content-Type: ",
                            "Content-Transfer-Encoding: ", "Date: ", "Message-ID: ", "Subject: ",
                            "X-Mailer: "};
  for (size_t i = 0; i < 10; ++i) {
    FUZZ_CHECK(headerFields[i].compare(0, std::string_view(prefixes[i]).size(), prefixes[i]) == 0,
               "header field out of place");
    if (!expected[i].empty()) FUZZ_CHECK(headerFields[i] == expected[i], "header field value");
    const bool foldable = i == 1 || i == 2 || i == 8;
    FUZZ_CHECK(foldable || physical[i].size() == 1, "a field folded that holds no encoded words");
  }
  if (encodedSubject) {
    FUZZ_CHECK(!zel::NeedsEncoding(unfoldedSubject), "8-bit or control bytes left in the subject");
    FUZZ_CHECK(zel::DecodeHeaderValue(subjectValue) == cleanSubject, "subject does not decode back");
    for (std::string_view line : physical[8])
      FUZZ_CHECK(line.size() <= zel::kHeaderLineLimit, "subject line over 78 characters");
  } else {
    for (size_t k = 0; k < physical[8].size(); ++k) {
      const std::string_view line = physical[8][k];
      FUZZ_CHECK(line.size() <= zel::kHeaderLineMost, "subject line over 998 octets");
      // Over 78 only where no blank was left to fold at: one word, and
      // blanks around it.
      size_t words = 0;
      const std::string_view text = k == 0 ? line.substr(9) : line;
      for (size_t i = 0; i < text.size(); ++i)
        words += text[i] != ' ' && text[i] != '\t' && (i == 0 || text[i - 1] == ' ' || text[i - 1] == '\t');
      // Blanks at the very end have nowhere to go: a line of blanks alone
      // is not allowed.
      std::string_view kept = line;
      if (k + 1 == physical[8].size())
        while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t')) kept.remove_suffix(1);
      FUZZ_CHECK(kept.size() <= zel::kHeaderLineLimit || words <= 1,
                 "a subject line over 78 characters that could have folded");
    }
  }
  FUZZ_CHECK(ReadsBackAs(std::string_view(headerFields[1]).substr(4), message.toList), "To line does not read back");
  FUZZ_CHECK(ReadsBackAs(std::string_view(headerFields[2]).substr(4), message.ccList), "Cc line does not read back");
  return 0;
}
