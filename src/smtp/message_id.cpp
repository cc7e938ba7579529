// SPDX-License-Identifier: MIT

#include "smtp/message_id.h"

#include <atomic>
#include <charconv>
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

// The random part comes from 64 bits drawn from the system's source once
// per process, not per mail: a draw costs more than composing the whole
// header (the C++ runtime probes the CPU with cpuid for each source, which
// traps to the hypervisor on a virtual machine). A forked child draws its own, so it
// never repeats its parent's; threads racing to the first draw may each
// keep theirs for a while, which costs nothing, as the counter tells their
// mails apart.
std::atomic<std::uint64_t> seed{0};
std::atomic<std::uint32_t> seededAfterForks{0};
std::atomic<bool> seeded{false};

// SplitMix64's finaliser: a bijection that spreads every input bit.
std::uint64_t Mixed(std::uint64_t x) {
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9u;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebu;
  return x ^ (x >> 31);
}

std::uint64_t RandomPart(std::uint32_t number) {
  const std::uint32_t forks = platform::ForkCount();
  if (!seeded.load(std::memory_order_acquire) || seededAfterForks.load(std::memory_order_relaxed) != forks) {
    std::random_device source;
    seed.store((static_cast<std::uint64_t>(source()) << 32) ^ source(), std::memory_order_relaxed);
    seededAfterForks.store(forks, std::memory_order_relaxed);
    seeded.store(true, std::memory_order_release);
  }
  return Mixed(seed.load(std::memory_order_relaxed) + number * 0x9e3779b97f4a7c15u);
}

template <typename Number>
void AppendNumber(std::string& out, Number value) {
  char digits[24];  // the 20 digits and sign of any 64-bit number
  out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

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
  const std::uint32_t number = counter.fetch_add(1, std::memory_order_relaxed) + 1;
  // to_chars rather than snprintf, which took a third of a header's time.
  std::string id;
  id.reserve(64 + domain.size());
  AppendNumber(id, seconds);
  id += '.';
  AppendNumber(id, platform::ProcessId());
  id += '.';
  AppendNumber(id, number);
  id += '.';
  const std::uint64_t random = RandomPart(number);
  for (int shift = 60; shift >= 0; shift -= 4) id += "0123456789abcdef"[(random >> shift) & 15];
  id += '@';
  id.append(domain);
  return id;
}

}  // namespace zel
