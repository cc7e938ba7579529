// SPDX-License-Identifier: MIT
// Where Linux looks for the settings file, from XDG_CONFIG_HOME and HOME,
// and which files may hold a password.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "library/settings.h"
#include "platform/process_environment.h"
#include "support/environment.h"
#include "support/files_and_waiting.h"

namespace zel {
namespace {

using test::ScopedEnvironment;

// The calls share one notes list, so the check at the end covers them all. HOME stays set while
// XDG_CONFIG_HOME changes, which shows that the latter replaces the HOME folder in the list
// instead of adding a place before it.
TEST(SettingsPlaces, XdgConfigHomeThenHomeThenEtc) {
  std::vector<std::string> notes;
  ScopedEnvironment home("HOME", std::string("/home/ann"));
  {
    ScopedEnvironment xdg("XDG_CONFIG_HOME", std::string("/srv/conf"));
    EXPECT_EQ(platform::SettingsSearchList(notes),
              (std::vector<std::string>{"/srv/conf/zelmail/zelmail.conf", "/etc/zelmail.conf"}));
  }
  // Unset and relative end the same way: a relative XDG_CONFIG_HOME is passed over without a note,
  // and .config under HOME is used.
  for (const std::optional<std::string>& xdg : {std::optional<std::string>(), std::optional<std::string>("relative/conf")}) {
    ScopedEnvironment unset("XDG_CONFIG_HOME", xdg);
    EXPECT_EQ(platform::SettingsSearchList(notes),
              (std::vector<std::string>{"/home/ann/.config/zelmail/zelmail.conf", "/etc/zelmail.conf"}));
  }
  ScopedEnvironment noHome("HOME", std::nullopt);
  ScopedEnvironment noXdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(platform::SettingsSearchList(notes), (std::vector<std::string>{"/etc/zelmail.conf"}));
  EXPECT_TRUE(notes.empty());
}

// A host that dropped its privileges and kept HOME=/root: that folder is
// not this user's, so no settings of this user live there; it is left out
// with a note, and /etc is still looked at. The user's own HOME is kept.
TEST(SettingsPlaces, AHomeOfAnotherUserIsLeftOutWithANote) {
  const test::ScratchFolder dir("other-home");
  std::string theirs = "/";
  // An ordinary user can take / as the foreign home, since root owns it. For root it is its own,
  // so a folder is made and given to nobody, which takes root to do.
  if (::geteuid() == 0) {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) GTEST_SKIP() << "no user nobody";
    theirs = (dir / "theirs").string();
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }
  // An XDG_CONFIG_HOME from the caller's environment would take the place of HOME, and the owner
  // of HOME would no longer decide the result.
  ScopedEnvironment noXdg("XDG_CONFIG_HOME", std::nullopt);
  {
    ScopedEnvironment home("HOME", theirs);
    std::vector<std::string> notes;
    EXPECT_EQ(platform::SettingsSearchList(notes), (std::vector<std::string>{"/etc/zelmail.conf"}));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_NE(notes[0].find("HOME " + theirs + " belongs to uid"), std::string::npos) << notes[0];
  }
  ScopedEnvironment home("HOME", dir.Path().string());
  std::vector<std::string> notes;
  EXPECT_EQ(platform::SettingsSearchList(notes),
            (std::vector<std::string>{dir.Path().string() + "/.config/zelmail/zelmail.conf", "/etc/zelmail.conf"}));
  EXPECT_TRUE(notes.empty());
}

// The unqualified call is zel::SettingsSearchList, which lets ZELMAIL_TEST_SETTINGS_PATHS stand in
// for the platform's list. A colon parts the paths, and their order is kept.
TEST(SettingsPlaces, TheTestOverrideReplacesTheSearchList) {
  std::vector<std::string> notes;
  ScopedEnvironment home("HOME", std::string("/home/ann"));
  {
    ScopedEnvironment paths("ZELMAIL_TEST_SETTINGS_PATHS", std::string("/a/one.conf:/b/two.conf"));
    EXPECT_EQ(SettingsSearchList(notes), (std::vector<std::string>{"/a/one.conf", "/b/two.conf"}));
  }
  {
    // Set but empty differs from unset: it leaves no place to look, not even /etc.
    ScopedEnvironment none("ZELMAIL_TEST_SETTINGS_PATHS", std::string());
    EXPECT_TRUE(SettingsSearchList(notes).empty());
  }
  ScopedEnvironment unset("ZELMAIL_TEST_SETTINGS_PATHS", std::nullopt);
  EXPECT_EQ(SettingsSearchList(notes), platform::SettingsSearchList(notes));
}

// A password that group or others can read is no secret: the file is
// refused, no credentials are kept, and its log still says why.
TEST(SettingsPlaces, AFileWithAPasswordIsUsedOnlyWhenItIsTheUsersAlone) {
  struct Case {
    mode_t mode;
    bool password;
    bool used;
  };
  // 0640 and 0604 each open one read bit, so group and others are tested apart. 0400 shows that
  // the owner needs no write bit, and 0644 without a password that reading by others matters only
  // when there is a secret.
  const Case cases[] = {
      {0644, true, false}, {0640, true, false}, {0604, true, false},
      {0600, true, true},  {0400, true, true},  {0644, false, true},
  };
  const std::string path = ::testing::TempDir() + "password-zelmail.conf";
  for (const Case& c : cases) {
    ::unlink(path.c_str());
    // The old file has to go first: after the 0400 case an ordinary user could not open it for
    // writing. The stream is a temporary, so it is flushed and closed before chmod and the load.
    std::ofstream(path, std::ios::binary) << "log = /var/log/zelmail.log\nhelo_name = host.example.org\n"
                                             "smtp_security = starttls\n"
                                          << (c.password ? "smtp_user = ann@example.org\nsmtp_password = s3cret pass\n" : "");
    ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
    // Each octal digit is three bits: 0640 gives 6, 4 and 0, so the text reads "mode 640 with a
    // password".
    const std::string what = "mode " + std::to_string(c.mode >> 6) + std::to_string((c.mode >> 3) & 7) +
                             std::to_string(c.mode & 7) + (c.password ? " with" : " without") + " a password";
    for (const bool named : {true, false}) {
      const LoadedSettings loaded = named ? LoadSettings(path, std::nullopt, {})
                                          : LoadSettings(std::nullopt, std::nullopt, {path});
      const Settings& s = loaded.settings;
      EXPECT_EQ(loaded.file, path) << what;
      EXPECT_TRUE(loaded.notes.empty()) << what;
      EXPECT_EQ(s.log, "/var/log/zelmail.log") << what << ": the log still says why";
      if (c.used) {
        EXPECT_TRUE(loaded.refusal.empty()) << what << ": " << loaded.refusal;
        EXPECT_EQ(s.security.user, c.password ? "ann@example.org" : "") << what;
        EXPECT_EQ(s.security.password, c.password ? "s3cret pass" : "") << what;
        continue;
      }
      // The user name is dropped along with the password, so no half of a login is left in the
      // settings.
      EXPECT_TRUE(s.security.user.empty() && s.security.password.empty()) << what << ": no credentials kept";
      EXPECT_NE(loaded.refusal.find(path + ": holds smtp_password"), std::string::npos) << loaded.refusal;
      EXPECT_NE(loaded.refusal.find("chmod 600"), std::string::npos) << loaded.refusal;
      EXPECT_EQ(loaded.refusal.find("s3cret"), std::string::npos) << loaded.refusal;
    }
  }
  ::unlink(path.c_str());
}

// What is at the path but is no settings file of the user's is refused,
// never waited on nor read into memory; a path with nothing there is no
// settings file at all.
TEST(SettingsPlaces, WhatIsThereButUnusableIsRefused) {
  const test::ScratchFolder dir("unusable-settings");
  const std::string fifo = (dir / "fifo.conf").string();
  // Opening a FIFO for reading normally blocks until a writer comes, and none does here, so a
  // loader that simply opened it would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (dir / "big.conf").string();
  // One byte over the limit: 65537 against the 65536 that the message names. The text is one long
  // comment, so nothing in its content calls for a refusal.
  std::ofstream(big) << std::string(kMaxSettingsBytes + 1, '#');
  const std::string shared = (dir / "shared.conf").string();
  // There is no password in it; that others can write to it is ground enough.
  std::ofstream(shared) << "helo_name = host.example.org\n";
  ::chmod(shared.c_str(), 0666);
  const std::string folder = (dir / "folder.conf").string();
  std::filesystem::create_directory(folder);
  struct Case {
    std::string path;
    const char* why;
  };
  std::vector<Case> cases = {
      {fifo, "not a regular file"},
      {"/dev/zero", "not a regular file"},
      {big, "larger than 65536 bytes"},
      {shared, "writable by group or others"},
      {folder, "not a regular file"},
  };
  const passwd* nobody = ::getpwnam("nobody");
  const std::string theirs = (dir / "theirs.conf").string();
  // Giving a file away takes root, so this case is added only then, and the others run without it.
  if (::geteuid() == 0 && nobody != nullptr) {
    std::ofstream(theirs) << "helo_name = host.example.org\n";
    ASSERT_EQ(::chown(theirs.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    cases.push_back({theirs, "owned by another user"});
  }
  for (const Case& c : cases) {
    for (const bool named : {true, false}) {
      // The search steps over none.conf, where there is nothing, but must stop at the unusable
      // file and name it instead of treating it as missing too.
      const LoadedSettings loaded = named ? LoadSettings(c.path, std::nullopt, {})
                                          : LoadSettings(std::nullopt, std::nullopt, {dir / "none.conf", c.path});
      EXPECT_EQ(loaded.file, c.path);
      EXPECT_NE(loaded.refusal.find(c.path + ": " + c.why), std::string::npos) << loaded.refusal;
      EXPECT_TRUE(loaded.settings.heloName.empty()) << c.path;
    }
  }
  const LoadedSettings missing = LoadSettings(std::nullopt, std::nullopt, {(dir / "no" / "such.conf").string()});
  EXPECT_TRUE(missing.refusal.empty() && missing.file.empty()) << missing.refusal;
}

}  // namespace
}  // namespace zel
