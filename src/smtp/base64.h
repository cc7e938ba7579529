// SPDX-License-Identifier: MIT
// Base64 (RFC 4648, with padding), the encoding AUTH's arguments take.
// A plain function; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zel {

std::string Base64(std::string_view bytes);

}  // namespace zel
