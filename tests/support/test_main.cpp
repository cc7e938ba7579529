// SPDX-License-Identifier: MIT

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/environment.h"
#include "support/test_locks.h"

int main(int argc, char** argv) {
  // No test reads the user's settings; a test that wants some sets its own.
  zel::test::UseHermeticSettings();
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
