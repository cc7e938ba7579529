// SPDX-License-Identifier: MIT

#include "mailer/job_queue.h"

#include <gtest/gtest.h>

#include "support/files_and_waiting.h"

namespace zel {
namespace {

// Exercises the mail job queue by itself, with no worker thread taking jobs. The queue owns what
// is appended to it, so each test job bumps a counter in its destructor, and that count shows when
// a job is really gone, whether through removal or through the end of the queue. Appending,
// removing and reading are done while a QueueLock on the queue is held.
struct CountedJob : CMailJob {
  CountedJob(std::string to, int* destroyed) : CMailJob(std::move(to), "", "", ""), destroyed(destroyed) {}
  ~CountedJob() override { ++*destroyed; }
  int* destroyed;
};

std::unique_ptr<platform::NamedMutex> TestMutex() {
  return std::make_unique<platform::NamedMutex>(test::ProcessTestName("QUEUE"));
}

TEST(JobQueue, GrowsOneSlotAtATimeAndKeepsOrder) {
  CJobQueue queue(TestMutex());
  QueueLock lock(queue);
  int destroyed = 0;
  queue.Append(std::make_unique<CountedJob>("a", &destroyed));
  EXPECT_EQ(queue.Capacity(), 1u);
  for (const char* to : {"b", "c", "d", "e"}) queue.Append(std::make_unique<CountedJob>(to, &destroyed));
  EXPECT_EQ(queue.Count(), 5u);
  // Starting from capacity 1, doubling would have gone 1, 2, 4, 8; exactly 5 shows growth by one
  // slot per append.
  EXPECT_EQ(queue.Capacity(), 5u);

  queue.RemoveFront();
  EXPECT_EQ(destroyed, 1);
  ASSERT_EQ(queue.Count(), 4u);
  // The survivors move down to indexes 0 to 3, so At(2) must now be 'b' + 2, the job for "d".
  for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(queue.At(i)->to, std::string(1, static_cast<char>('b' + i)));
}

TEST(JobQueue, RemovingTheLastJobKeepsTheArray) {
  CJobQueue queue(TestMutex());
  int destroyed = 0;
  QueueLock lock(queue);
  queue.Append(std::make_unique<CountedJob>("a", &destroyed));
  queue.RemoveFront();
  EXPECT_EQ(queue.Count(), 0u);
  EXPECT_EQ(queue.Capacity(), 1u);
  EXPECT_EQ(destroyed, 1);
}

TEST(JobQueue, DestroyingTheQueueDestroysJobsUnsent) {
  int destroyed = 0;
  {
    CJobQueue queue(TestMutex());
    // Locals end in reverse order: the lock is released first, then the queue's destructor runs
    // with three jobs still in it.
    QueueLock lock(queue);
    for (int i = 0; i < 3; ++i) queue.Append(std::make_unique<CountedJob>("x", &destroyed));
  }
  EXPECT_EQ(destroyed, 3);
}

TEST(JobQueue, WorksWithAPrivateLockWhenTheNamedOneCannotBeHad) {
  // No system has a named object without a name: the lock falls back.
  auto mutex = std::make_unique<platform::NamedMutex>("");
  EXPECT_FALSE(mutex->IsSystemWide());
  CJobQueue queue(std::move(mutex));
  int destroyed = 0;
  {
    QueueLock lock(queue);
    queue.Append(std::make_unique<CountedJob>("a", &destroyed));
    queue.RemoveFront();
  }
  EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace zel
