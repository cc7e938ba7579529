// SPDX-License-Identifier: MIT
// The ";" recipient-list parser against a plain reference of its rules:
// pieces between ";" (and the ends) that stand outside a quoted string (a
// '"' to the next one not escaped by a backslash; a '"' with none after it
// is plain), nothing trimmed, empty pieces kept; a list without '"' splits
// at every ";", as before quotes counted; a
// piece without "<" is the address; "name<address>rest" otherwise; "<"
// without a later ">" stops the parse with 0, keeping the entries before.
// The input sits in a block of exactly its size, so ASan catches any read
// outside it; the NUL-terminated form reads up to the first NUL only.
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "smtp/outgoing_message.h"

namespace {

struct Parsed {
  int result;
  std::vector<zel::RecipientEntry> entries;
};

Parsed Reference(std::string_view list, bool quotesCount = true) {
  Parsed parsed{1, {}};
  std::vector<bool> quoted(list.size());
  for (size_t i = 0; quotesCount && i < list.size(); ++i) {
    if (list[i] != '"') continue;
    size_t j = i + 1;
    while (j < list.size() && list[j] != '"') j += list[j] == '\\' ? 2 : 1;
    if (j >= list.size()) continue;
    for (size_t k = i; k <= j; ++k) quoted[k] = true;
    i = j;
  }
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    if (i == list.size() || (list[i] == ';' && !quoted[i])) {
      pieces.push_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  for (std::string_view piece : pieces) {
    size_t open = 0;
    while (open < piece.size() && piece[open] != '<') ++open;
    if (open == piece.size()) {
      parsed.entries.push_back({std::string(piece), ""});
      continue;
    }
    size_t close = 0;
    while (close < piece.size() && piece[close] != '>') ++close;
    if (close == piece.size() || close < open) {
      parsed.result = 0;
      break;
    }
    parsed.entries.push_back({std::string(piece.substr(open + 1, close - open - 1)),
                              std::string(piece.substr(0, open))});
  }
  return parsed;
}

Parsed Parse(std::string_view list) {
  zel::COutgoingMessage message;
  Parsed parsed{message.AddRecipientList(list, zel::RecipientKind::Cc), message.ccList};
  FUZZ_CHECK(message.toList.empty() && message.bccList.empty(), "entries in the wrong list");
  return parsed;
}

bool operator==(const Parsed& a, const Parsed& b) {
  return a.result == b.result && a.entries == b.entries;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view list = zel::fuzz::Bytes(data, size);
  FUZZ_CHECK(Parse(list) == Reference(list), "entries differ from the reference");
  if (list.find('"') == std::string_view::npos)
    FUZZ_CHECK(Parse(list) == Reference(list, false), "a list without quotes splits otherwise than at every ;");

  const std::string terminated(list);
  zel::COutgoingMessage message;
  const int result = message.AddRecipientList(terminated.c_str(), zel::RecipientKind::To);
  FUZZ_CHECK((Parsed{result, message.toList}) == Reference(terminated.c_str()),
             "NUL-terminated form differs");
  return 0;
}
