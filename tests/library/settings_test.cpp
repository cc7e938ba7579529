// The settings file: its grammar, where it is looked for and which place
// wins, and ZELMAIL_LOG above it. No case reads the user's own files: the
// search list is handed in, or overridden through the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "library/settings.h"

namespace zel {
namespace {

std::string Write(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(SettingsFile, ReadsKeysCommentsAndCaseAndReportsWhatItCannotUse) {
  Settings s;
  std::vector<std::string> notes;
  ParseSettings("# a comment\r\n"
                "; another\n"
                "\n"
                "[ZELMail]\n"
                "  LOG = /var/log/zel mail.log   \n"
                "Dead_Letter_Dir=/tmp/dead;letters#1\n"
                "shutdown_seconds = 12\n"
                "helo_name = mail.example.org\n"
                "charset = UTF-8\n"
                "colour = blue\n"
                "just some words\n"
                "shutdown_seconds = soon\n"
                "helo_name = two words\n"
                "charset = utf 8\n"
                "log =\n",
                s, notes);
  EXPECT_EQ(s.log, "/var/log/zel mail.log");
  EXPECT_EQ(s.deadLetterDir, "/tmp/dead;letters#1") << "comments start a line only";
  EXPECT_EQ(s.shutdownSeconds, 12u) << "a bad value keeps what the key had";
  EXPECT_EQ(s.heloName, "mail.example.org");
  EXPECT_EQ(s.charset, "UTF-8");
  ASSERT_EQ(notes.size(), 6u);
  EXPECT_EQ(notes[0], "line 10: unknown key \"colour\"");
  EXPECT_EQ(notes[1], "line 11: not a \"key = value\" line");
  EXPECT_NE(notes[2].find("line 12: shutdown_seconds"), std::string::npos) << notes[2];
  EXPECT_NE(notes[3].find("line 13: helo_name"), std::string::npos) << notes[3];
  EXPECT_NE(notes[4].find("line 14: charset"), std::string::npos) << notes[4];
  EXPECT_NE(notes[5].find("line 15: log"), std::string::npos) << notes[5];
}

TEST(SettingsFile, ValuesAreCheckedKeyByKey) {
  struct Case {
    const char* line;
    bool taken;
  };
  const Case cases[] = {
      {"log = SysLog", true},           {"log = stderr", true},
      {"shutdown_seconds = 0", true},   {"shutdown_seconds = 86400", true},
      {"shutdown_seconds = 86401", false}, {"shutdown_seconds = -1", false},
      {"shutdown_seconds = 3 s", false}, {"helo_name = [192.0.2.1]", true},
      {"helo_name = [IPv6:2001:db8::1]", true}, {"helo_name = host:25", false},
      {"helo_name = vm\x01", false},    {"charset = ISO-8859-15", true},
      {"charset = \"UTF-8\"", false},   {"dead_letter_dir = ", false},
  };
  for (const Case& c : cases) {
    Settings s;
    std::vector<std::string> notes;
    ParseSettings(c.line, s, notes);
    EXPECT_EQ(notes.empty(), c.taken) << c.line << (notes.empty() ? "" : ": " + notes[0]);
  }
  Settings s;
  std::vector<std::string> notes;
  ParseSettings("log = SysLog", s, notes);
  EXPECT_EQ(s.log, "syslog") << "the three names are case-insensitive; paths are not";
}

// The security keys, each value as the session will see it; a bad value
// leaves the plain default and says so.
std::string Shown(const SmtpSecurity& s) {
  const char* mode = s.mode == SmtpSecurity::Mode::kStartTls ? "starttls"
                     : s.mode == SmtpSecurity::Mode::kTls    ? "tls"
                                                             : "none";
  return std::string(mode) + (s.ehlo ? " ehlo" : "") + " user=" + s.user + " password=" + s.password +
         " ca=" + s.caFile + " pin=" + s.fingerprint;
}

TEST(SettingsFile, SecurityValuesAreCheckedKeyByKey) {
  const std::string pin = "5E:1F:00:A0:5E:1F:00:A0:5E:1F:00:A0:5E:1F:00:A0:"
                          "5E:1F:00:A0:5E:1F:00:A0:5E:1F:00:A0:5E:1F:00:A0";
  std::string bare = pin;
  bare.erase(std::remove(bare.begin(), bare.end(), ':'), bare.end());
  const std::string plain = Shown(SmtpSecurity{});
  struct Case {
    std::string line;
    std::string shown;  // empty: refused, the default stays
  };
  const Case cases[] = {
      {"smtp_security = STARTTLS", "starttls user= password= ca= pin="},
      {"smtp_security = tls", "tls user= password= ca= pin="},
      {"smtp_security = none", plain},
      {"smtp_security = ssl", ""},
      {"smtp_security =", ""},
      {"smtp_ehlo = Yes", "none ehlo user= password= ca= pin="},
      {"smtp_ehlo = no", plain},
      {"smtp_ehlo = 1", ""},
      {"smtp_user = ann@example.org", "none user=ann@example.org password= ca= pin="},
      {"smtp_user = ann\rbob", ""},
      {"smtp_user =", ""},
      // Everything after the first '=' is the password, '#', ';' and inner spaces too.
      {"smtp_password =  p#ss; w=rd  ", "none user= password=p#ss; w=rd ca= pin="},
      {"smtp_password =", ""},
      {"smtp_ca_file = /etc/ssl/company root.pem", "none user= password= ca=/etc/ssl/company root.pem pin="},
      {"smtp_ca_file =", ""},
      {"smtp_tls_fingerprint = " + pin, "none user= password= ca= pin=" + pin},
      {"smtp_tls_fingerprint = " + bare, "none user= password= ca= pin=" + bare},
      {"smtp_tls_fingerprint = " + bare.substr(1), ""},
      {"smtp_tls_fingerprint = " + bare.substr(2) + "zz", ""},
      {"smtp_tls_fingerprint = sha256:" + bare, ""},
  };
  for (const Case& c : cases) {
    Settings s;
    std::vector<std::string> notes;
    ParseSettings(c.line, s, notes);
    if (c.shown.empty()) {
      EXPECT_EQ(Shown(s.security), plain) << c.line;
      ASSERT_EQ(notes.size(), 1u) << c.line;
      const std::string key = c.line.substr(0, c.line.find(' '));
      EXPECT_EQ(notes[0].rfind("line 1: " + key + " needs ", 0), 0u) << notes[0];
    } else {
      EXPECT_EQ(Shown(s.security), c.shown) << c.line;
      EXPECT_TRUE(notes.empty()) << c.line << ": " << notes[0];
    }
  }
}

TEST(SettingsFile, TheFirstPlaceFoundWinsAndZelmailConfigComesFirst) {
  const std::string xdg = Write("xdg-zelmail.conf", "helo_name = xdg.example.org\n");
  const std::string etc = Write("etc-zelmail.conf", "helo_name = etc.example.org\nlog = stderr\n");
  const std::string config = Write("own-zelmail.conf", "helo_name = own.example.org\n");
  const std::string missing = ::testing::TempDir() + "no-such-zelmail.conf";

  LoadedSettings loaded = LoadSettings(std::nullopt, std::nullopt, {missing, xdg, etc});
  EXPECT_EQ(loaded.file, xdg);
  EXPECT_EQ(loaded.settings.heloName, "xdg.example.org");
  EXPECT_TRUE(loaded.settings.log.empty()) << "one file is read, not a merge";

  loaded = LoadSettings(std::nullopt, std::nullopt, {missing, etc});
  EXPECT_EQ(loaded.file, etc);
  EXPECT_EQ(loaded.settings.log, "stderr");

  loaded = LoadSettings(config, std::nullopt, {xdg, etc});
  EXPECT_EQ(loaded.file, config);
  EXPECT_EQ(loaded.settings.heloName, "own.example.org");

  // Named but unreadable: said once on stderr, defaults, no search.
  loaded = LoadSettings(missing, std::nullopt, {xdg, etc});
  EXPECT_TRUE(loaded.file.empty());
  EXPECT_TRUE(loaded.settings.heloName.empty());
  EXPECT_NE(loaded.unreadable.find(missing), std::string::npos) << loaded.unreadable;

  loaded = LoadSettings(std::nullopt, std::nullopt, {missing});
  EXPECT_TRUE(loaded.file.empty());
  EXPECT_TRUE(loaded.unreadable.empty());
  EXPECT_TRUE(loaded.notes.empty());
}

TEST(SettingsFile, ZelmailLogTakesThePlaceOfTheFilesLog) {
  const std::string etc = Write("log-zelmail.conf", "log = /var/log/zelmail.log\n");
  EXPECT_EQ(LoadSettings(std::nullopt, "stderr", {etc}).settings.log, "stderr");
  EXPECT_EQ(LoadSettings(std::nullopt, "/tmp/x.log", {}).settings.log, "/tmp/x.log");
  EXPECT_EQ(LoadSettings(std::nullopt, "", {etc}).settings.log, "/var/log/zelmail.log")
      << "an empty variable is no override";
}


// The OAuth keys are security keys: a value refused, or keys that do not
// make a token source together, stop every mail (refusedSecurity) instead
// of leaving the password path or no login in their place.
TEST(SettingsFile, OAuthKeysMakeATokenSourceOrStopTheMail) {
  const std::string user = "smtp_user = ann@example.org\n";
  const std::string grant = "oauth_token_url = https://login.example.org/token\noauth_client_id = zel\n";
  struct Case {
    std::string text;
    std::string refused;  // a piece of the first refusal; empty: none
  };
  const Case cases[] = {
      {user + grant + "oauth_refresh_token = r-1\n", ""},
      {user + grant + "oauth_client_secret = s#1\noauth_scope = https://outlook.office365.com/.default\n", ""},
      {user + "oauth_token_command = get-token --for ann\nsmtp_auth = XOAUTH2\n", ""},
      {user + "oauth_token_command = get-token\nsmtp_auth = password\nsmtp_password = pw\n", ""},
      {user + "oauth_token_url = http://login.example.org/token\noauth_client_id = zel\noauth_refresh_token = r\n",
       "oauth_token_url needs an https:// URL"},
      {user + "smtp_auth = xoauth2\n", "smtp_auth asks for a token"},
      {user + "smtp_auth = oauth\n", "smtp_auth needs auto, password, xoauth2 or oauthbearer"},
      {grant + "oauth_refresh_token = r-1\n", "needs smtp_user"},
      {user + grant, "client-credentials grant (no oauth_refresh_token) needs oauth_client_secret"},
      {user + "oauth_token_url = https://login.example.org/token\noauth_refresh_token = r\n",
       "oauth_token_url needs oauth_client_id"},
      {user + "oauth_client_id = zel\noauth_refresh_token = r\n", "need oauth_token_url"},
      {user + grant + "oauth_refresh_token = r\noauth_token_cache =\n", "oauth_token_cache needs a value"},
  };
  for (const Case& c : cases) {
    Settings s;
    std::vector<std::string> notes;
    ParseSettings(c.text, s, notes);
    if (c.refused.empty()) {
      EXPECT_TRUE(s.refusedSecurity.empty()) << c.text << s.refusedSecurity.front();
      EXPECT_TRUE(s.oauth.Any()) << c.text;
      EXPECT_TRUE(notes.empty()) << c.text;
    } else {
      ASSERT_FALSE(s.refusedSecurity.empty()) << c.text;
      EXPECT_NE(s.refusedSecurity.front().find(c.refused), std::string::npos) << s.refusedSecurity.front();
      ASSERT_FALSE(notes.empty()) << c.text;
      EXPECT_NE(notes.back().find("no mail goes out until it is mended"), std::string::npos) << notes.back();
    }
  }
  Settings s;
  std::vector<std::string> notes;
  ParseSettings(user + grant + "oauth_refresh_token = r-1\noauth_client_secret = s#1; x\n", s, notes);
  EXPECT_EQ(s.oauth.tokenUrl, "https://login.example.org/token");
  EXPECT_EQ(s.oauth.clientSecret, "s#1; x");
  EXPECT_EQ(s.oauth.refreshToken, "r-1");
  EXPECT_EQ(s.security.auth, AuthChoice::kAuto);
}

}  // namespace
}  // namespace zel
