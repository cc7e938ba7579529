// SPDX-License-Identifier: MIT

#include "smtp/message_id.h"

#include <atomic>
#include <cstdio>
#include <random>

#include "platform/process_environment.h"
#include "smtp/encoded_words.h"

namespace zel {
namespace {

// Makes the two halves of a Message-ID. MessageIdDomain picks the right half, the first candidate
// that passes IsDotAtom, and NewMessageId puts a left half of numbers before it, taking the domain
// as given. This counter is the only state the calls share; being atomic, it gives concurrent
// calls different numbers until it wraps.
std::atomic<std::uint32_t> counter{0};

}  // namespace

bool IsDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      // The text does not end in a dot, so a character always follows this one. "a..b" fails here.
      if (text[i + 1] == '.') return false;
    } else if (!IsAtext(text[i])) {
      return false;
    }
  }
  return true;
}

std::string MessageIdDomain(std::string_view heloName, std::string_view hostName,
                            std::string_view from) {
  if (IsDotAtom(heloName)) return std::string(heloName);
  if (hostName.find('.') != std::string_view::npos && IsDotAtom(hostName)) return std::string(hostName);
  const std::size_t at = from.rfind('@');
  if (at != std::string_view::npos && IsDotAtom(from.substr(at + 1))) return std::string(from.substr(at + 1));
  return "localhost";
}

std::string NewMessageId(std::int64_t seconds, std::string_view domain) {
  std::random_device source;
  const std::uint64_t random = (static_cast<std::uint64_t>(source()) << 32) ^ source();
  char left[96];
  // The longest result takes 70 characters with its terminator, so `left` holds it. Relaxed order
  // is enough, as only the counter's own value matters.
  std::snprintf(left, sizeof left, "%lld.%lu.%lu.%016llx", static_cast<long long>(seconds),
                static_cast<unsigned long>(platform::ProcessId()),
                static_cast<unsigned long>(counter.fetch_add(1, std::memory_order_relaxed) + 1),
                static_cast<unsigned long long>(random));
  return std::string(left) + "@" + std::string(domain);
}

}  // namespace zel
