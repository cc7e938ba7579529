// SPDX-License-Identifier: MIT
// JSON that came from outside: an SMTP server's OAuth error challenge, a
// token endpoint's answer, the token cache on disk. It is read with a bound
// on its size and on how deeply it nests, and a text past either is refused
// before any tree is built, so that nothing of ours (a destructor, a dump)
// ever walks a peer's structure level by level. Plain functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zel {

// Every JSON we take is one flat object of strings and numbers; a little
// room above that for the odd provider's extras.
inline constexpr std::size_t kMostJsonDepth = 16;
inline constexpr std::size_t kMostJsonBytes = 64 * 1024;

enum class PeerJson {
  kRead,
  kNotJson,   // not JSON at all, or not an object
  kTooDeep,   // nested deeper than kMostJsonDepth
  kTooLarge,  // longer than kMostJsonBytes
};

// `text` as a JSON object into `out` (left empty unless kRead).
PeerJson ReadPeerJson(std::string_view text, nlohmann::json& out);

// The refusal's words for the log, after "JSON " or the like: "nested
// deeper than 16 levels", "longer than 64 KiB", "not a JSON object".
std::string DescribePeerJson(PeerJson result);

// One value of a peer's object as a short word for the log: a string cut
// to `most` printable bytes (others become '_'), a number as digits; empty
// for anything else (an object or array is never looked into).
std::string PeerWord(const nlohmann::json& value, std::size_t most);

}  // namespace zel
