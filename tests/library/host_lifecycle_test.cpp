// SPDX-License-Identifier: MIT
// The ways a host can leave the library, each in a host process of its own
// that loads the shared library by path.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/child_process.h"
#include "support/environment.h"

namespace zel {
namespace {

class HostLifecycle : public ::testing::TestWithParam<const char*> {};

TEST_P(HostLifecycle, EndsCleanly) {
  const std::string scenario = GetParam();
  const bool held = scenario.rfind("held-", 0) == 0;
  // The held scenarios leave on purpose while a thread of the host has not
  // been joined; that is what they test, not a leak of the host's.
  std::optional<test::ScopedEnvironment> tsan;
  if (held) {
    const std::string options = test::GetEnvironment("TSAN_OPTIONS").value_or("");
    tsan.emplace("TSAN_OPTIONS", options + (options.empty() ? "" : ":") + "report_thread_leaks=0");
  }
  auto child = test::ChildProcess::Program(ZELMAIL_HOST_LIFECYCLE, {ZELMAIL_LIBRARY_PATH, GetParam()});
  if (scenario.find("delivery") != std::string::npos || held) {
    EXPECT_EQ(child.ReadLine(), "in-hand");
  }
  EXPECT_EQ(child.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostLifecycle,
                         ::testing::Values("done-then-dlclose", "dlclose-idle",
                                           "dlclose-in-delivery", "exit-idle",
                                           "exit-in-delivery", "held-exit", "held-done-exit",
                                           "held-done-dlclose"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

#if !defined(_WIN32)
// Unloading and then calling MAIL_Done through a kept pointer is not
// supported: once the worker lets go of the module, the code MAIL_Done
// returns into may be gone. But the host must not hang in it.
TEST(HostLifecycle, DoneAfterTheHostsOwnUnloadDoesNotHang) {
  auto child = test::ChildProcess::Program(ZELMAIL_HOST_LIFECYCLE, {ZELMAIL_LIBRARY_PATH, "dlclose-then-done"});
  EXPECT_NE(child.Wait(30000), -1);
}
#endif

}  // namespace
}  // namespace zel
