// SPDX-License-Identifier: MIT
// What the fuzz targets share. FUZZ_CHECK is the oracle: a broken property
// prints what broke and aborts, which libFuzzer records as a crash with its
// input and the corpus replay reports as a failed test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(condition, what)                                                   \
  do {                                                                                \
    if (!(condition)) {                                                               \
      std::fprintf(stderr, "%s:%d: oracle broken: %s (%s)\n", __FILE__, __LINE__, what, \
                   #condition);                                                       \
      std::abort();                                                                   \
    }                                                                                 \
  } while (0)

namespace zel::fuzz {

inline std::string_view Bytes(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Cuts `text` into pieces at points drawn from a generator seeded by the
// text itself, so a given input always splits the same way; pieces may be
// empty, and together they are exactly `text`.
inline std::vector<std::string_view> RandomPieces(std::string_view text) {
  uint64_t state = 0x9e3779b97f4a7c15ull ^ text.size();
  for (unsigned char c : text.substr(0, 64)) state = (state ^ c) * 0x100000001b3ull;
  std::vector<std::string_view> pieces;
  size_t at = 0;
  while (at < text.size()) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    // Mostly short pieces, now and then a long one or an empty one.
    const uint64_t r = state >> 33;
    const size_t length = (r % 8 == 0) ? 0 : (r % 5 == 0) ? (r >> 8) % 4096 : (r >> 8) % 7 + 1;
    pieces.push_back(text.substr(at, length));
    at += pieces.back().size();
  }
  return pieces;
}

}  // namespace zel::fuzz
