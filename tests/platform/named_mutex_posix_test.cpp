// SPDX-License-Identifier: MIT
// The named mutex's fallback where its lock file or directory is not the
// user's own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "platform/named_mutex.h"
#include "support/files_and_waiting.h"

namespace zel::platform {
namespace {


// The cases share one directory and run in order, each starting from what the one before it left.
TEST(NamedMutex, FallsBackToAPrivateLockWhereTheNamedObjectIsNotOurs) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::temp_directory_path() / test::ProcessTestName("dir");
  fs::create_directory(dir);
  struct Case {
    const char* what;
    std::function<void()> spoil;
    bool systemWide;
  } cases[] = {
      {"private directory", [&] { fs::permissions(dir, fs::perms::owner_all); }, true},
      {"directory others can enter", [&] { fs::permissions(dir, fs::perms::all); }, false},
      {"lock file others can open",
       [&] {
         // Undoes the open directory of the case before, so that only the file's mode can decide.
         // The chmod is needed because the umask would trim a mode given to open.
         fs::permissions(dir, fs::perms::owner_all);
         ::close(::open((dir / "M").c_str(), O_CREAT | O_WRONLY, 0600));
         ::chmod((dir / "M").c_str(), 0666);
       },
       false},
      {"lock file is a link",
       [&] {
         // The directory is still private from the case before, which leaves the link as the only
         // thing wrong.
         fs::remove(dir / "M");
         fs::create_symlink("/dev/null", dir / "M");
       },
       false},
  };
  for (const auto& c : cases) {
    c.spoil();
    // Made after the spoiling, so that it meets the changed directory, and anew for each case.
    NamedMutex mutex("M", dir.string());
    EXPECT_EQ(mutex.IsSystemWide(), c.systemWide) << c.what;
    NamedLock lock(mutex);  // locks either way
  }
  fs::remove_all(dir);
}

}  // namespace
}  // namespace zel::platform
