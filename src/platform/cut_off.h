// SPDX-License-Identifier: MIT
// The moment after which a worker's blocking steps give up at once: a
// stopping mailer sets it so that the mail in hand is cut off at its next
// step instead of waiting out that step's own limit. Set by host threads
// (the earliest moment stays); read by the worker's socket waits. Owned
// by the mailer, which outlives every delivery that watches it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>

namespace zel::platform {

class CutOff {
 public:
  using Clock = std::chrono::steady_clock;
  // How long a wait goes on before it looks again whether a cut-off was set;
  // a cut-off set during a wait takes effect within this.
  static constexpr std::chrono::milliseconds kLookAgain{250};

  void Set(Clock::time_point when) {
    const Clock::rep wanted = when.time_since_epoch().count();
    Clock::rep at = at_.load();
    while (wanted < at && !at_.compare_exchange_weak(at, wanted)) {
    }
  }
  bool IsSet() const { return at_.load() != kUnset; }
  bool Passed() const { return IsSet() && Clock::now() >= When(); }
  Clock::time_point When() const { return Clock::time_point(Clock::duration(at_.load())); }

  // When a wait that would end at `deadline` is to wake and look again.
  Clock::time_point WakeFor(Clock::time_point deadline) const {
    if (IsSet()) return std::min(deadline, When());
    return std::min(deadline, Clock::now() + kLookAgain);
  }

 private:
  static constexpr Clock::rep kUnset = Clock::duration::max().count();
  std::atomic<Clock::rep> at_{kUnset};
};

// Whichever of two cut-offs passes first (either may be null), for a wait
// bounded by both: each is looked at again between slices of the wait, so
// one set while it waits ends it too. A plain value; the cut-offs outlive
// it.
class EarlierCutOff {
 public:
  using Clock = CutOff::Clock;

  EarlierCutOff() = default;
  EarlierCutOff(const CutOff* first, const CutOff* second) : first_(first), second_(second) {}

  bool Any() const { return first_ != nullptr || second_ != nullptr; }
  bool Passed() const { return (first_ != nullptr && first_->Passed()) || (second_ != nullptr && second_->Passed()); }
  // As CutOff::WakeFor, for the earlier of the two.
  Clock::time_point WakeFor(Clock::time_point deadline) const {
    if (first_ != nullptr) deadline = first_->WakeFor(deadline);
    if (second_ != nullptr) deadline = second_->WakeFor(deadline);
    return deadline;
  }

 private:
  const CutOff* first_ = nullptr;
  const CutOff* second_ = nullptr;
};

}  // namespace zel::platform
