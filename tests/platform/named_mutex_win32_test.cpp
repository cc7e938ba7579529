// SPDX-License-Identifier: MIT
// The named mutex's fallback where the kernel object cannot be had under
// its name.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>

#include "platform/named_mutex.h"
#include "support/files_and_waiting.h"

namespace zel::platform {
namespace {

TEST(NamedMutex, FallsBackToAPrivateLockWhereTheNameCannotBeHad) {
  const std::string tag = test::ProcessTestSuffix();
  const std::string eventName = test::ProcessTestName("EVENT");
  HANDLE event = ::CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
  ASSERT_NE(event, nullptr);
  struct Case {
    const char* what;
    std::string name;
    bool systemWide;
  } cases[] = {
      {"free name", test::ProcessTestName("FREE"), true},
      {"name held by an event", eventName, false},
      {"name longer than the system allows", std::string(300, 'Z'), false},
      {"name in a namespace that does not exist", "ZEL_NO_SUCH_NAMESPACE\\M" + tag, false},
  };
  for (const auto& c : cases) {
    NamedMutex mutex(c.name);
    EXPECT_EQ(mutex.IsSystemWide(), c.systemWide) << c.what;
    NamedLock lock(mutex);  // locks either way
  }
  ::CloseHandle(event);
}

}  // namespace
}  // namespace zel::platform
