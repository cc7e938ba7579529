// SPDX-License-Identifier: MIT
// Tests name their named mutexes "ZEL_TEST_..._<pid>" so that test
// processes running side by side do not hold each other up. Called by
// main() once the tests are done: removes what this process's names left
// behind in the system's place for named objects.
#pragma once

namespace zel::test {

void RemoveOwnTestLocks();

}  // namespace zel::test
