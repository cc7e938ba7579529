// SPDX-License-Identifier: MIT

#include "support/test_locks.h"

namespace zel::test {

// Windows frees a named mutex with its last handle: nothing is left behind.
void RemoveOwnTestLocks() {}

}  // namespace zel::test
