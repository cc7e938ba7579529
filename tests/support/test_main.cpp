#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/test_locks.h"

int main(int argc, char** argv) {
  // A test that re-runs its own binary as a helper process takes this branch.
  if (int code = 0; zel::test::RunChildRoleIfAsked(argc, argv, &code)) {
    zel::test::RemoveOwnTestLocks();
    return code;
  }
  ::testing::InitGoogleTest(&argc, argv);
  const int result = RUN_ALL_TESTS();
  zel::test::RemoveOwnTestLocks();
  return result;
}
