// SPDX-License-Identifier: MIT
// Where a recipient list splits into its entries: the one rule the
// library's ";"-separated lists and zelmail-send's --to values share.
// Pure functions of their arguments; any thread may call.
#pragma once

#include <string_view>
#include <vector>

namespace zel {

struct ListPiece {
  std::string_view text;  // as it stands in the list, nothing trimmed
  char endedBy;           // ';', ',' or '\0' for the end of the list
};

// The pieces of `list`, split at every ";" and, with `atCommas`, at every
// "," outside "<>", in order; an empty list is one empty piece. A ";" or
// "," inside a quoted string ("Ann;Lee" <ann@example.org>) does not split,
// or a display name could add a recipient to the envelope. A quoted
// string runs from a '"' to the next '"' not escaped by a backslash; a
// '"' with none after it is a character like any other, so that a list
// without a quoted ";" splits exactly as it did before quotes counted.
std::vector<ListPiece> SplitRecipientList(std::string_view list, bool atCommas);

}  // namespace zel
