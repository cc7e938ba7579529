// SPDX-License-Identifier: MIT
// Base64 (RFC 4648, with padding), the encoding AUTH's arguments and the
// server's challenges take. Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zel {

std::string Base64(std::string_view bytes);
// The bytes of Base64 `text` (a server's challenge); false for text that
// is not Base64.
bool FromBase64(std::string_view text, std::string& bytes);

}  // namespace zel
