// SPDX-License-Identifier: MIT
// Windows looks for ZELMail.ini in the folder of the DLL itself, wherever
// the host lives: a copy of the DLL in a folder of its own, with its .ini
// beside it, reads that file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "library/delivery_log.h"
#include "support/environment.h"
#include "support/files_and_waiting.h"
#include "support/library_exports.h"

namespace zel {
namespace {

namespace fs = std::filesystem;

TEST(SettingsPlaces, ZelmailIniBesideTheDll) {
  const test::ScratchFolder dir("ini-beside-dll");
  fs::copy_file(ZELMAIL_LIBRARY_PATH, dir / "ZELMail.dll");
  const fs::path log = dir / "delivery.log";
  std::ofstream(dir / "ZELMail.ini") << "[ZELMail]\r\nlog = " << log.string() << "\r\ncolour = blue\r\n";
  test::ScopedEnvironment realPlaces("ZELMAIL_TEST_SETTINGS_PATHS", std::nullopt);
  {
    test::LibraryExports lib((dir / "ZELMail.dll").string());
    ASSERT_EQ(lib.Init(0), 1);
    lib.Done();
  }
  const std::string text = test::ReadFile(log);
  EXPECT_NE(text.find("settings file=" + Field((dir / "ZELMail.ini").string())), std::string::npos) << text;
  EXPECT_NE(text.find("settings problem=\"line 3: unknown key \\\"colour\\\"\""), std::string::npos) << text;
}

}  // namespace
}  // namespace zel
