// The ways a host can leave the library, each in a host process of its own
// that loads the shared library by path.
#include <gtest/gtest.h>


#include "support/child_process.h"

namespace zel {
namespace {

class HostLifecycle : public ::testing::TestWithParam<const char*> {};

TEST_P(HostLifecycle, EndsCleanly) {
  auto child = test::ChildProcess::Program(ZELMAIL_HOST_LIFECYCLE, {ZELMAIL_LIBRARY_PATH, GetParam()});
  const std::string scenario = GetParam();
  if (scenario.find("delivery") != std::string::npos || scenario.rfind("held-", 0) == 0) {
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
