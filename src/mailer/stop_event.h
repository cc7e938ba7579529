// A manual-reset event local to the process: once set it stays set. The
// mailer sets it when it is told to stop, so that a caller held by a full
// queue and an idle worker see the stop at once instead of at their next
// look. Owned by the mailer; any thread may call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zel {

class CStopEvent {
 public:
  void Set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  // Waits up to `milliseconds`; true once the event is set.
  bool WaitFor(unsigned milliseconds) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return set_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace zel
