// SPDX-License-Identifier: MIT

#include "platform/named_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "support/child_process.h"
#include "support/files_and_waiting.h"

namespace zel::platform {
namespace {

TEST(NamedMutex, ExcludesAnotherProcessAndIsHandedOnWhenItsHolderDies) {
  const std::string name = test::ProcessTestName("HANDOVER");
  test::ChildProcess holder("hold_mutex", {name});
  // Waits until the other process really holds the mutex; otherwise the waiter below could get it
  // first.
  ASSERT_EQ(holder.ReadLine(), "locked");

  NamedMutex mutex(name);
  ASSERT_TRUE(mutex.IsSystemWide());
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    mutex.Lock();
    acquired = true;
    mutex.Unlock();
  });
  // Gives the waiter time to reach Lock. On a slow machine it may not get there, which can hide a
  // fault but cannot fail a correct mutex.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(acquired) << "took the mutex while another process held it";
  holder.Kill();
  waiter.join();  // the dead holder's lock passes to the waiter
  EXPECT_TRUE(acquired);
}

TEST(NamedMutex, ReleasedBetweenProcessesInTurn) {
  const std::string name = test::ProcessTestName("TURNS");
  NamedMutex mutex(name);
  mutex.Lock();
  // Started while this process holds the mutex, so its "locked" has to come after the Unlock
  // below.
  test::ChildProcess other("hold_mutex", {name});
  mutex.Unlock();
  EXPECT_EQ(other.ReadLine(), "locked");
  other.WriteLine("release");
  EXPECT_EQ(other.Wait(), 0);
  mutex.Lock();  // free again
  mutex.Unlock();
}

// A wait that a cut-off ended says so, so that a holder of the token
// cache's lock never believes it keeps another process out when it does not.
TEST(NamedMutex, AHoldTakenAtTheCutOffSaysItKeepsNoOtherProcessOut) {
  const std::string name = test::ProcessTestName("CUTOFF");
  test::ChildProcess holder("hold_mutex", {name});
  ASSERT_EQ(holder.ReadLine(), "locked");
  NamedMutex mutex(name);
  CutOff cutOff;
  cutOff.Set(CutOff::Clock::now());
  mutex.EndWaitsAt(&cutOff);
  mutex.Lock();
  EXPECT_FALSE(mutex.HoldsSystemWide());
  mutex.Unlock();
  holder.WriteLine("release");
  EXPECT_EQ(holder.Wait(), 0);
  mutex.Lock();
  EXPECT_TRUE(mutex.HoldsSystemWide());
  mutex.Unlock();
}

// A wait bounded by two cut-offs (the token cache's: its own long bound and
// a stopping mailer's) ends at the one set while it waits.
TEST(NamedMutex, AWaitEndsAtACutOffSetWhileItWaits) {
  const std::string name = test::ProcessTestName("LATECUT");
  test::ChildProcess holder("hold_mutex", {name});
  ASSERT_EQ(holder.ReadLine(), "locked");
  NamedMutex mutex(name);
  CutOff longBound, mailers;
  longBound.Set(CutOff::Clock::now() + std::chrono::seconds(60));
  mutex.EndWaitsAt(&mailers, &longBound);
  std::atomic<bool> waiting{false};
  bool heldSystemWide = true;
  std::thread waiter([&] {
    waiting = true;
    mutex.Lock();
    heldSystemWide = mutex.HoldsSystemWide();
    mutex.Unlock();
  });
  ASSERT_TRUE(test::WaitUntil([&] { return waiting.load(); }, std::chrono::seconds(10)));
  const auto start = CutOff::Clock::now();
  mailers.Set(start);
  waiter.join();
  EXPECT_FALSE(heldSystemWide);
  EXPECT_LT(CutOff::Clock::now() - start, std::chrono::seconds(30)) << "the wait went on to its long bound";
  holder.WriteLine("release");
  EXPECT_EQ(holder.Wait(), 0);
}

// Half the threads hold it as the library does, half with the standard
// library's scoped lock.
TEST(NamedMutex, ThreadsOfOneProcessExcludeEachOther) {
  NamedMutex mutex(test::ProcessTestName("THREADS"));
  // A plain long on purpose: if two threads were ever inside together, increments could be lost
  // and the sum fall short of 4 * 2000 = 8000.
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        // Even threads use one kind of lock and odd ones the other, so the two must also exclude
        // each other.
        if (t % 2 == 0) {
          NamedLock lock(mutex);
          ++counter;
        } else {
          std::lock_guard lock(mutex);
          ++counter;
        }
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

}  // namespace
}  // namespace zel::platform
