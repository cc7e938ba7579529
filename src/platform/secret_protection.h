// SPDX-License-Identifier: MIT
// Secrets kept protected for the user who runs the host: on Windows through
// DPAPI (CryptProtectData, the user's own key), written as
// "dpapi:<Base64>" in the settings file or the token cache. Other systems
// have no such store: their secrets are kept private by the file's mode,
// and a "dpapi:" value is refused there. Any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace zel::platform {

inline constexpr std::string_view kProtectedPrefix = "dpapi:";

// Whether this system protects secrets this way.
bool CanProtectSecrets();

// `secret` as "dpapi:<Base64>"; false with `why`.
bool ProtectSecret(std::string_view secret, std::string& sealed, std::string& why);

// The secret of a "dpapi:<Base64>" value, which only the user who made it
// can open; false with `why`.
bool UnprotectSecret(std::string_view sealed, std::string& secret, std::string& why);

}  // namespace zel::platform
