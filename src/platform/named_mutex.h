// A mutex shared by every process of the same user under a fixed name, as
// the mail queue and the transport settings need. A holder that dies hands
// the mutex on to the next waiter. Where the named object cannot be made or
// is not ours, it falls back to a mutex private to this object.
// Any thread may call; Lock and Unlock pair on one thread.
#pragma once

#include <memory>
#include <string>

namespace zel::platform {

class NamedMutex {
 public:
  explicit NamedMutex(const std::string& name);
  // For tests: the named object lives in `directory` instead of the
  // system-wide place (on Windows, which has no such place for named
  // objects, `directory` prefixes the name).
  NamedMutex(const std::string& name, const std::string& directory);
  ~NamedMutex();
  NamedMutex(const NamedMutex&) = delete;
  NamedMutex& operator=(const NamedMutex&) = delete;

  // Waits without a time limit.
  void Lock();
  void Unlock();
  // False when the named object could not be used and the lock is private.
  bool IsSystemWide() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Scoped hold of a NamedMutex.
class NamedLock {
 public:
  explicit NamedLock(NamedMutex& mutex) : mutex_(mutex) { mutex_.Lock(); }
  ~NamedLock() { mutex_.Unlock(); }
  NamedLock(const NamedLock&) = delete;
  NamedLock& operator=(const NamedLock&) = delete;

 private:
  NamedMutex& mutex_;
};

}  // namespace zel::platform
