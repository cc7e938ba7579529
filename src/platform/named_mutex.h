// SPDX-License-Identifier: MIT
// A mutex shared by every process of the same user under a fixed name, as
// the mail queue and the transport settings need. A holder that dies hands
// the mutex on to the next waiter; a child forked while the mutex is held
// does not hold it. Where the named object cannot be made or is not ours,
// it falls back to a mutex private to this object.
// Any thread may call; Lock and Unlock pair on one thread. lock() and
// unlock() let std::lock_guard and std::unique_lock hold it too.
#pragma once

#include <memory>
#include <string>

#include "platform/cut_off.h"
#include "platform/thread_annotations.h"

namespace zel::platform {

class CAPABILITY("mutex") NamedMutex {
 public:
  explicit NamedMutex(const std::string& name);
  // For tests: the named object lives in `directory` instead of the
  // system-wide place (on Windows, which has no such place for named
  // objects, `directory` prefixes the name).
  NamedMutex(const std::string& name, const std::string& directory);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // From now on a wait for another process's hold ends once `cutOff` has
  // passed (a stopping mailer's bound), or `orAt` (a bound of the caller's
  // own; may be null), even when it is set while the wait goes on: Lock
  // then returns holding only the part that orders this process's threads,
  // which is all that guards this process's own memory. Before the mutex
  // is used, or between holds by the one thread that uses it; both outlive
  // their use.
  void EndWaitsAt(const CutOff* cutOff, const CutOff* orAt = nullptr);

  // Waits without a time limit, but for EndWaitsAt's.
  void Lock() ACQUIRE();
  void Unlock() RELEASE();
  void lock() ACQUIRE() { Lock(); }
  void unlock() RELEASE() { Unlock(); }
  // False when the named object could not be used and the lock is private.
  bool IsSystemWide() const;
  // Whether the hold the calling thread has (after Lock, before Unlock)
  // excludes other processes too: false when EndWaitsAt's cut-off ended
  // the wait, or the lock is private.
  bool HoldsSystemWide() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Scoped hold of a NamedMutex.
class SCOPED_CAPABILITY NamedLock {
 public:
  explicit NamedLock(NamedMutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~NamedLock() RELEASE() { mutex_.Unlock(); }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

 private:
  NamedMutex& mutex_;
};

}  // namespace zel::platform
