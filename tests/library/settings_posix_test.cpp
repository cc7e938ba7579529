// SPDX-License-Identifier: MIT
// Where Linux looks for the settings file, from XDG_CONFIG_HOME and HOME,
// and which files may hold a password.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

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

// A password that group or others can read is no secret: the whole file
// is set aside, not just its password, and the log says why.
TEST(SettingsPlaces, AFileWithAPasswordIsUsedOnlyWhenItIsTheUsersAlone) {
  struct Case {
    mode_t mode;
    bool password;
    bool used;
  };
  const Case cases[] = {
      {0644, true, false}, {0640, true, false}, {0604, true, false},
      {0600, true, true},  {0400, true, true},  {0644, false, true},
  };
  const std::string path = ::testing::TempDir() + "password-zelmail.conf";
  const std::string logOverride = ::testing::TempDir() + "password-zelmail.log";
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    std::ofstream(path, std::ios::binary) << "log = /var/log/zelmail.log\nhelo_name = host.example.org\n"
                                             "smtp_security = starttls\nsmtp_user = ann@example.org\n"
                                          << (c.password ? "smtp_password = s3cret pass\n" : "");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    const std::string what = "mode " + std::to_string(c.mode >> 6) + std::to_string((c.mode >> 3) & 7) +
                             std::to_string(c.mode & 7) + (c.password ? " with" : " without") + " a password";
    for (const bool named : {true, false}) {
      const LoadedSettings loaded = named ? LoadSettings(path, logOverride, {})
                                          : LoadSettings(std::nullopt, logOverride, {path});
      const Settings& s = loaded.settings;
      if (c.used) {
        EXPECT_EQ(loaded.file, path) << what;
        EXPECT_TRUE(loaded.unreadable.empty()) << what << ": " << loaded.unreadable;
        EXPECT_TRUE(loaded.notes.empty()) << what;
        EXPECT_EQ(s.heloName, "host.example.org") << what;
        EXPECT_EQ(s.security.user, "ann@example.org") << what;
        EXPECT_EQ(s.security.password, c.password ? "s3cret pass" : "") << what;
        continue;
      }
      EXPECT_TRUE(loaded.file.empty()) << what;
      EXPECT_TRUE(s.heloName.empty() && s.security.user.empty() && s.security.password.empty() &&
                  s.security.mode == SmtpSecurity::Mode::kNone)
          << what << ": nothing of the file is used";
      EXPECT_EQ(s.log, logOverride) << what << ": ZELMAIL_LOG still says where the note goes";
      EXPECT_NE(loaded.unreadable.find(path + ": holds smtp_password"), std::string::npos) << loaded.unreadable;
      EXPECT_NE(loaded.unreadable.find("chmod 600"), std::string::npos) << loaded.unreadable;
      EXPECT_EQ(loaded.unreadable.find("s3cret"), std::string::npos) << loaded.unreadable;
      EXPECT_EQ(loaded.notes, std::vector<std::string>{loaded.unreadable}) << what;
    }
  }
  ::unlink(path.c_str());
}

}  // namespace
}  // namespace zel
