// Header composition for any sender, subject, mailer name and recipients,
// CR and LF included: every line ends in CRLF, no value starts a line of its
// own (the eight lines come in their order, values without CR and LF), and
// one empty line, the last, ends the header. The input is split at NUL
// bytes: sender, subject, mailer name, then address and name pairs that go
// to To, Cc and Bcc in turn.
#include <algorithm>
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

std::string Entries(const std::vector<zel::RecipientEntry>& list) {
  std::string out;
  for (const auto& e : list) {
    if (!out.empty()) out += ',';
    out.append(Clean(e.name)).append("<").append(Clean(e.address)).append(">");
  }
  return out;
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
      "To: " + Entries(message.toList),
      "Cc: " + Entries(message.ccList),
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
  return 0;
}
