// SPDX-License-Identifier: MIT
// Header composition for any sender, subject, mailer name and recipients,
// CR and LF included: every line ends in CRLF, no value starts a line of its
// own (the eight lines come in their order, values without CR and LF), one
// empty line, the last, ends the header, and a reader of the To and Cc
// lines gets every display name back whole, as a phrase or a quoted string. The input is split at NUL
// bytes: sender, subject, mailer name, then address and name pairs that go
// to To, Cc and Bcc in turn.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "smtp/outgoing_message.h"

namespace {

std::string Clean(std::string_view value) {
  std::string out;
  for (char c : value)
    if (c != '\r' && c != '\n') out += c;
  return out;
}

bool IsPhraseChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x80 || u == ' ' || std::isalnum(u) ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

// Reads the entries of a To or Cc value as a mail reader would, each name
// a phrase or a quoted string between its outer spaces, and checks each
// against what was added.
bool ReadsBackAs(std::string_view value, const std::vector<zel::RecipientEntry>& list) {
  size_t at = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0 && (at >= value.size() || value[at++] != ',')) return false;
    const std::string name = Clean(list[i].name);
    const size_t first = name.find_first_not_of(' ');
    const size_t last = first == std::string::npos ? 0 : name.find_last_not_of(' ');
    const std::string core = first == std::string::npos ? "" : name.substr(first, last - first + 1);
    const std::string outerLeft = name.substr(0, first == std::string::npos ? name.size() : first);
    const std::string outerRight = first == std::string::npos ? "" : name.substr(last + 1);
    if (value.substr(at, outerLeft.size()) != outerLeft) return false;
    at += outerLeft.size();
    if (core.size() >= 2 && core.front() == '"' && core.back() == '"') {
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
    if (value.substr(at, outerRight.size()) != outerRight) return false;
    at += outerRight.size();
    std::string address = "<";
    address.append(Clean(list[i].address)).append(">");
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

  std::vector<std::string_view> lines;
  for (size_t start = 0; start < header.size();) {
    const size_t end = header.find("\r\n", start);
    FUZZ_CHECK(end != std::string::npos, "header does not end in CRLF");
    lines.push_back(std::string_view(header).substr(start, end - start));
    start = end + 2;
  }
  for (std::string_view line : lines)
    FUZZ_CHECK(line.find_first_of("\r\n") == std::string_view::npos, "CR or LF inside a line");
  FUZZ_CHECK(lines.size() == 9 && lines.back().empty(), "not eight lines and an empty one");

  const std::string expected[] = {
      "From: " + Clean(message.from),
      "",  // To and Cc: read back below
      "",
      "",  // Content-Type: the code page is the platform's
      "Content-Transfer-Encoding: 8bit",
      "",  // Date: another target's concern
      "Subject: " + Clean(message.subject),
      "X-Mailer: " + Clean(message.mailerName),
  };
  const char* prefixes[] = {"From: ", "To: ", "Cc: ", "Content-Type: text/plain; charset=windows-",
                            "Content-Transfer-Encoding: ", "Date: ", "Subject: ", "X-Mailer: "};
  for (size_t i = 0; i < 8; ++i) {
    FUZZ_CHECK(lines[i].substr(0, std::string_view(prefixes[i]).size()) == prefixes[i],
               "header line out of place");
    if (!expected[i].empty()) FUZZ_CHECK(lines[i] == expected[i], "header line value");
  }
  FUZZ_CHECK(ReadsBackAs(lines[1].substr(4), message.toList), "To line does not read back");
  FUZZ_CHECK(ReadsBackAs(lines[2].substr(4), message.ccList), "Cc line does not read back");
  return 0;
}
