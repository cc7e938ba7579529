// SPDX-License-Identifier: MIT
// What the threads of this process tell each other at once rather than at
// their next poll: a stop, and with the prompt wake-up a job appended (for
// the idle worker) or removed (for callers held by a full queue). Owned by
// the mailer; any thread may call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace zel {

// A stop that stays set, and two counters of events. A waiter reads the
// counter before it looks at the queue and waits only while the counter
// still has that value, so an event between its look and its wait is never
// lost; a wait also ends at its time limit, as a poll would.
class CWakeups {
 public:
  using Count = std::uint64_t;

  void Stop() { Signal([this] { stopped_ = true; }); }
  void JobAppended() { Signal([this] { ++appended_; }); }
  void JobRemoved() { Signal([this] { ++removed_; }); }

  Count Appended() {
    std::lock_guard lock(mutex_);
    return appended_;
  }
  Count Removed() {
    std::lock_guard lock(mutex_);
    return removed_;
  }

  // Up to `milliseconds`, until stopped or until the counter has moved on
  // from `seen`.
  void WaitForAppend(unsigned milliseconds, Count seen) { Wait(milliseconds, appended_, seen); }
  void WaitForRemoval(unsigned milliseconds, Count seen) { Wait(milliseconds, removed_, seen); }
  // Up to `limit`, or until any of the above is signalled; a caller that
  // waits for a time of its own looks at the clock again.
  void WaitForAnySignal(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit);
  }

 private:
  template <typename Change>
  void Signal(Change change) {
    std::lock_guard lock(mutex_);
    change();
    changed_.notify_all();
  }
  void Wait(unsigned milliseconds, const Count& counter, Count seen) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                      [&] { return stopped_ || counter != seen; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
  Count appended_ = 0;
  Count removed_ = 0;
};

}  // namespace zel
