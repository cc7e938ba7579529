// SPDX-License-Identifier: MIT

#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "support/files_and_waiting.h"
#include "support/test_locks.h"

namespace zel::test {

// The lock files live where the named mutex puts them: /dev/shm, or /tmp
// where there is none, in the user's own folder.
void RemoveOwnTestLocks() {
  namespace fs = std::filesystem;
  const std::string suffix = ProcessTestSuffix();
  const std::string folder = std::string("zelmail-").append(std::to_string(::geteuid()));
  for (const char* base : {"/dev/shm", "/tmp"}) {
    const fs::path dir = fs::path(base) / folder;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir, error)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("ZEL_TEST_", 0) == 0 && name.size() > suffix.size() &&
          name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        fs::remove(entry.path(), error);
    }
  }
}

}  // namespace zel::test
