// First-in, first-out store of the jobs waiting for the worker, guarded by
// the system-wide mutex "ZEL_MTX_MQUEUE". Host threads append, the worker
// reads and removes the front; both hold the lock. Count() may be polled
// without it. The queue owns the jobs it holds.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "mailer/mail_job.h"
#include "platform/named_mutex.h"

namespace zel {

class CJobQueue {
 public:
  static constexpr const char* kMutexName = "ZEL_MTX_MQUEUE";

  CJobQueue();
  // For tests: the mutex under another name or in another directory.
  explicit CJobQueue(std::unique_ptr<platform::NamedMutex> mutex);
  ~CJobQueue();  // Destroys the jobs still held, unsent.
  CJobQueue(const CJobQueue&) = delete;
  CJobQueue& operator=(const CJobQueue&) = delete;

  void Lock();
  void Unlock();

  uint32_t Count() const { return count_.load(std::memory_order_acquire); }
  uint32_t Capacity() const { return capacity_; }  // lock held
  CMailJob* At(uint32_t index) const;               // lock held, index < Count()
  void Append(std::unique_ptr<CMailJob> job);       // lock held
  void RemoveFront();                               // lock held, Count() >= 1
  std::unique_ptr<CMailJob> TakeFront();            // lock held, Count() >= 1

  bool IsLockSystemWide() const { return mutex_->IsSystemWide(); }

 private:
  // The array grows by growBy_ slots when full and never shrinks; slot 0 is
  // the oldest job.
  std::atomic<uint32_t> count_{0};
  uint32_t capacity_ = 0;
  uint16_t growBy_ = 1;
  std::unique_ptr<std::unique_ptr<CMailJob>[]> items_;
  std::unique_ptr<platform::NamedMutex> mutex_;
};

// Scoped hold of the queue's lock.
class QueueLock {
 public:
  explicit QueueLock(CJobQueue& queue) : queue_(queue) { queue_.Lock(); }
  ~QueueLock() { queue_.Unlock(); }
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  CJobQueue& queue_;
};

}  // namespace zel
