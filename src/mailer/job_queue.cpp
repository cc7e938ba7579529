// SPDX-License-Identifier: MIT

#include "mailer/job_queue.h"

#include <algorithm>

namespace zel {

// Stores the jobs in one array whose slot 0 is the front, so a removal shifts the others down and
// an append writes at the count. Both change the count last, with a release store that pairs with
// the acquire load in Count().
CJobQueue::CJobQueue() : CJobQueue(std::make_unique<platform::NamedMutex>(kMutexName)) {}

CJobQueue::CJobQueue(std::unique_ptr<platform::NamedMutex> mutex) : mutex_(std::move(mutex)) {}

CJobQueue::~CJobQueue() {
  // The mutex goes first, as other processes may still wait for it; the
  // jobs are ours alone by now.
  mutex_.reset();
  const uint32_t held = count_.load();
  for (uint32_t i = 0; i < held; ++i) items_[i].reset();
  count_.store(0);
}

void CJobQueue::Lock() { mutex_->Lock(); }
void CJobQueue::Unlock() { mutex_->Unlock(); }

CMailJob* CJobQueue::At(uint32_t index) const { return items_[index].get(); }

void CJobQueue::Append(std::unique_ptr<CMailJob> job) {
  const uint32_t held = count_.load(std::memory_order_relaxed);
  if (held == capacity_) {
    const uint32_t grown = held + growBy_;
    auto larger = std::make_unique<std::unique_ptr<CMailJob>[]>(grown);
    // Only the pointers move, not the jobs, so a job the worker is delivering without the lock
    // keeps its address.
    std::move(items_.get(), items_.get() + held, larger.get());
    items_ = std::move(larger);
    capacity_ = grown;
  }
  items_[held] = std::move(job);
  count_.store(held + 1, std::memory_order_release);
}

void CJobQueue::RemoveFront() { TakeFront().reset(); }

std::unique_ptr<CMailJob> CJobQueue::TakeFront() {
  const uint32_t held = count_.load(std::memory_order_relaxed);
  std::unique_ptr<CMailJob> front = std::move(items_[0]);
  // With 3 held, slots 1 and 2 move to 0 and 1, leaving slot 2 null; with 1 held nothing moves.
  std::move(items_.get() + 1, items_.get() + held, items_.get());
  count_.store(held - 1, std::memory_order_release);
  return front;
}

}  // namespace zel
