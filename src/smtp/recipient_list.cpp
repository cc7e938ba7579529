// SPDX-License-Identifier: MIT

#include "smtp/recipient_list.h"

namespace zel {
namespace {

// Where the quoted string opened by the '"' at `open` closes; npos when
// nothing closes it.
std::size_t ClosingQuote(std::string_view list, std::size_t open) {
  for (std::size_t i = open + 1; i < list.size(); ++i) {
    if (list[i] == '\\')
      ++i;
    else if (list[i] == '"')
      return i;
  }
  return std::string_view::npos;
}

}  // namespace

std::vector<ListPiece> SplitRecipientList(std::string_view list, bool atCommas) {
  std::vector<ListPiece> pieces;
  std::size_t start = 0;
  bool angled = false;
  // Once a '"' finds no closing one, none after it can (the scan that
  // failed saw every later '"' escaped), so each byte is looked at a
  // bounded number of times however the quotes stand.
  bool quotesClose = true;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const char c = list[i];
    if (c == '"' && quotesClose) {
      const std::size_t close = ClosingQuote(list, i);
      if (close != std::string_view::npos)
        i = close;
      else
        quotesClose = false;
    } else if (c == '<') {
      angled = true;
    } else if (c == '>') {
      angled = false;
    } else if (c == ';' || (atCommas && c == ',' && !angled)) {
      pieces.push_back({list.substr(start, i - start), c});
      start = i + 1;
    }
  }
  pieces.push_back({list.substr(start), '\0'});
  return pieces;
}

}  // namespace zel
