#include <gtest/gtest.h>

#include "support/child_process.h"

int main(int argc, char** argv) {
  // A test that re-runs its own binary as a helper process takes this branch.
  if (int code = 0; zel::test::RunChildRoleIfAsked(argc, argv, &code)) return code;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
