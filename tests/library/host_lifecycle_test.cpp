// The ways a host can leave the library, each in a host process of its own
// that loads the shared library by path.
#include <gtest/gtest.h>


#include "support/child_process.h"

namespace zel {
namespace {

class HostLifecycle : public ::testing::TestWithParam<const char*> {};

TEST_P(HostLifecycle, EndsCleanly) {
  auto child = test::ChildProcess::Program(ZELMAIL_HOST_LIFECYCLE, {ZELMAIL_LIBRARY_PATH, GetParam()});
  if (std::string(GetParam()).find("delivery") != std::string::npos) {
    EXPECT_EQ(child.ReadLine(), "in-hand");
  }
  EXPECT_EQ(child.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Scenarios, HostLifecycle,
                         ::testing::Values("done-then-dlclose", "dlclose-idle",
                                           "dlclose-in-delivery", "exit-idle",
                                           "exit-in-delivery"),
                         [](const auto& info) {
                           std::string name = info.param;
                           for (char& c : name)
                             if (c == '-') c = '_';
                           return name;
                         });

}  // namespace
}  // namespace zel
