// Where Linux looks for the settings file, from XDG_CONFIG_HOME and HOME.
#include <gtest/gtest.h>

#include "library/settings.h"
#include "platform/process_environment.h"
#include "support/environment.h"

namespace zel {
namespace {

using test::ScopedEnvironment;

TEST(SettingsPlaces, XdgConfigHomeThenHomeThenEtc) {
  ScopedEnvironment home("HOME", std::string("/home/ann"));
  {
    ScopedEnvironment xdg("XDG_CONFIG_HOME", std::string("/srv/conf"));
    EXPECT_EQ(platform::SettingsSearchList(),
              (std::vector<std::string>{"/srv/conf/zelmail/zelmail.conf", "/etc/zelmail.conf"}));
  }
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(), std::optional<std::string>("relative/conf")}) {
    ScopedEnvironment unset("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(platform::SettingsSearchList(),
              (std::vector<std::string>{"/home/ann/.config/zelmail/zelmail.conf", "/etc/zelmail.conf"}));
  }
  ScopedEnvironment noHome("HOME", std::nullopt);
  ScopedEnvironment noXdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(platform::SettingsSearchList(), (std::vector<std::string>{"/etc/zelmail.conf"}));
}

TEST(SettingsPlaces, TheTestOverrideReplacesTheSearchList) {
  ScopedEnvironment home("HOME", std::string("/home/ann"));
  {
    ScopedEnvironment paths("ZELMAIL_TEST_SETTINGS_PATHS", std::string("/a/one.conf:/b/two.conf"));
    EXPECT_EQ(SettingsSearchList(), (std::vector<std::string>{"/a/one.conf", "/b/two.conf"}));
  }
  {
    ScopedEnvironment none("ZELMAIL_TEST_SETTINGS_PATHS", std::string());
    EXPECT_TRUE(SettingsSearchList().empty());
  }
  ScopedEnvironment unset("ZELMAIL_TEST_SETTINGS_PATHS", std::nullopt);
  EXPECT_EQ(SettingsSearchList(), platform::SettingsSearchList());
}

}  // namespace
}  // namespace zel
