// SPDX-License-Identifier: MIT
// Unload safety: the host threads still inside the mailer. The stop waits
// until every caller it released has reported its refused mail and left
// the mailer, so that MAIL_Done returns with every mail accounted for; the
// way back out of the export is the caller's own, and a host knows its
// threads are out of the calls before it unloads. Owned by the mailer; any
// thread may call.
#pragma once

#include <condition_variable>
#include <mutex>

namespace zel {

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
