// What a stop tells the threads of this process at once, rather than at
// their next poll. Both are owned by the mailer; any thread may call.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zel {

// A manual-reset event: once set it stays set. The mailer sets it when it
// is told to stop, so that a caller held by a full queue and an idle worker
// see the stop at once instead of at their next look.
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

// The host threads inside a call, counted so that a stop can wait until
// the ones it released have left.
class CCallersInside {
 public:
  // One caller inside, for a scope.
  class Scope {
   public:
    explicit Scope(CCallersInside& callers) : callers_(callers) { callers_.Enter(); }
    ~Scope() { callers_.Leave(); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    CCallersInside& callers_;
  };

  void Enter() {
    std::lock_guard lock(mutex_);
    ++inside_;
  }
  void Leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) left_.notify_all();
  }
  void WaitUntilNone() {
    std::unique_lock lock(mutex_);
    left_.wait(lock, [this] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  int inside_ = 0;
};

}  // namespace zel
