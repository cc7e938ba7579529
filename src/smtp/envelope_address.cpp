// SPDX-License-Identifier: MIT

#include "smtp/envelope_address.h"

#include <cstdio>

namespace zel {

std::string AddressFault(std::string_view address) {
  const std::size_t first = address.find_first_not_of(' ');
  const std::size_t last = address.find_last_not_of(' ');
  for (std::size_t i = 0; i < address.size(); ++i) {
    const auto c = static_cast<unsigned char>(address[i]);
    if (c < 0x20 || c == 0x7F) {
      char text[48];
      std::snprintf(text, sizeof text, "it holds a control byte (0x%02X)", c);
      return text;
    }
    if (c == '<' || c == '>') return std::string("it holds \"") + static_cast<char>(c) + '"';
    if (c == ' ' && i > first && i < last) return "it holds a space";
  }
  return {};
}

}  // namespace zel
