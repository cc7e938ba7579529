// SPDX-License-Identifier: MIT
// The local time as several threads ask for it at once: refused callers
// keeping their dead letters and the worker composing a Date line do.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/system.h"
#include "support/environment.h"

namespace zel::platform {
namespace {

// Without TZ, glibc reads the system's zone again at every look, freeing
// and making its copy of the name each time: a thread checker saw that
// from threads at once as a race.
TEST(LocalTime, ThreadsAskingAtOnceEachGetTheOneAnswer) {
  const std::int64_t moment = 1766620800;  // 2025-12-25 00:00:00 UTC
  const test::ScopedEnvironment zone("TZ", std::nullopt);
  LocalTime alone;
  ASSERT_TRUE(ToLocalTime(moment, alone));
  std::vector<std::thread> threads;
  std::vector<int> agreed(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        LocalTime now;
        agreed[t] += ToLocalTime(moment, now) && now.hour == alone.hour && now.day == alone.day &&
                     now.utcOffsetSeconds == alone.utcOffsetSeconds;
      }
    });
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(agreed[t], 200) << "thread " << t;
}

}  // namespace
}  // namespace zel::platform
