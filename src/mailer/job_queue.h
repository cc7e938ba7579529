// SPDX-License-Identifier: MIT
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
#include "platform/thread_annotations.h"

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

  void Lock() ACQUIRE(*mutex_);
  void Unlock() RELEASE(*mutex_);
  platform::NamedMutex& Mutex() RETURN_CAPABILITY(*mutex_) { return *mutex_; }

  uint32_t Count() const { return count_.load(std::memory_order_acquire); }
  uint32_t Capacity() const REQUIRES(*mutex_) { return capacity_; }
  CMailJob* At(uint32_t index) const REQUIRES(*mutex_);  // index < Count()
  void Append(std::unique_ptr<CMailJob> job) REQUIRES(*mutex_);
  void RemoveFront() REQUIRES(*mutex_);                  // Count() >= 1
  std::unique_ptr<CMailJob> TakeFront() REQUIRES(*mutex_);  // Count() >= 1

  bool IsLockSystemWide() const { return mutex_->IsSystemWide(); }

 private:
  std::unique_ptr<platform::NamedMutex> mutex_;
  std::atomic<uint32_t> count_{0};
  // The array grows by growBy_ slots when full and never shrinks; slot 0 is
  // the oldest job.
  uint32_t capacity_ GUARDED_BY(*mutex_) = 0;
  uint16_t growBy_ = 1;
  std::unique_ptr<std::unique_ptr<CMailJob>[]> items_ GUARDED_BY(*mutex_);
};

// Scoped hold of the queue's lock.
class SCOPED_CAPABILITY QueueLock {
 public:
  explicit QueueLock(CJobQueue& queue) ACQUIRE(queue.Mutex()) : lock_(queue.Mutex()) {}
  ~QueueLock() RELEASE() = default;
  QueueLock(const QueueLock&) = delete;
  QueueLock& operator=(const QueueLock&) = delete;

 private:
  platform::NamedLock lock_;
};

}  // namespace zel
