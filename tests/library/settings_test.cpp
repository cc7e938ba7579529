// SPDX-License-Identifier: MIT
// The settings file: its grammar, where it is looked for and which place
// wins, and ZELMAIL_LOG above it. No case reads the user's own files: the
// search list is handed in, or overridden through the environment.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "library/settings.h"

namespace zel {
namespace {

// A second call with the same name overwrites the file, and nothing here removes it, so files that
// must exist side by side need different names. The temporary stream closes at the end of its
// statement, so the file is complete before its path is returned.
std::string Write(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(SettingsFile, ReadsKeysCommentsAndCaseAndReportsWhatItCannotUse) {
  Settings s;
  SettingsProblems problems;
  const std::vector<std::string>& notes = problems.notes;
  ParseSettings("\xEF\xBB\xBF# a comment after Notepad's byte-order mark\r\n"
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
                s, problems);
  EXPECT_TRUE(problems.refusal.empty()) << "none of these keys bears on security: " << problems.refusal;
  EXPECT_EQ(s.log, "/var/log/zel mail.log");
  EXPECT_EQ(s.deadLetterDir, "/tmp/dead;letters#1") << "comments start a line only";
  EXPECT_EQ(s.shutdownSeconds, 12u) << "a bad value keeps what the key had";
  EXPECT_EQ(s.heloName, "mail.example.org");
  EXPECT_EQ(s.charset, "UTF-8");
  // This has to be ASSERT: the lines below index up to notes[5] and would read past the end if
  // there were fewer.
  ASSERT_EQ(notes.size(), 6u);
  EXPECT_EQ(notes[0], "line 10: unknown key \"colour\"");
  EXPECT_EQ(notes[1], "line 11: not a \"key = value\" line");
  EXPECT_NE(notes[2].find("line 12: shutdown_seconds"), std::string::npos) << notes[2];
  EXPECT_NE(notes[3].find("line 13: helo_name"), std::string::npos) << notes[3];
  EXPECT_NE(notes[4].find("line 14: charset"), std::string::npos) << notes[4];
  EXPECT_NE(notes[5].find("line 15: log"), std::string::npos) << notes[5];
}

// A slip of a letter or two names the key it was meant to be; a word that
// is no near key of ours names none.
TEST(SettingsFile, AnUnknownKeyNearAKnownOneSaysWhichItMayBe) {
  // Swapped letters (spool_dri, lgo) and a character left out (dead_leter_dir, retry_giveup) still
  // find their key. spool_folder begins like spool_dir but is four edits away, with f, o and l
  // dropped and e turned into i, so it gets no hint.
  const std::pair<const char*, const char*> cases[] = {
      {"spool_dri = /var/spool/zelmail", "unknown key \"spool_dri\" (did you mean spool_dir?)"},
      {"dead_leter_dir = /var/dead", "unknown key \"dead_leter_dir\" (did you mean dead_letter_dir?)"},
      {"retry_giveup = 2d", "unknown key \"retry_giveup\" (did you mean retry_give_up?)"},
      {"lgo = stderr", "unknown key \"lgo\" (did you mean log?)"},
      {"colour = blue", "unknown key \"colour\""},
      {"spool_folder = /var/spool", "unknown key \"spool_folder\""},
  };
  for (const auto& [line, note] : cases) {
    Settings s;
    SettingsProblems problems;
    ParseSettings(line, s, problems);
    ASSERT_EQ(problems.notes.size(), 1u) << line;
    EXPECT_EQ(problems.notes[0], std::string("line 1: ") + note);
  }
}

TEST(SettingsFile, ValuesAreCheckedKeyByKey) {
  // A value in quotes and a relative log path are set aside, with a note.
  struct Case {
    const char* line;
    bool taken;
  };
  // shutdown_seconds takes 0 to 86400, one day, both ends included, and no unit. Quotes are set
  // aside only when they wrap the value; inside a path they belong to the name. helo_name takes a
  // host name or a bracketed address, but no port and no underscore.
  const Case cases[] = {
      {"log = SysLog", true},           {"log = stderr", true},
      {"shutdown_seconds = 0", true},   {"shutdown_seconds = 86400", true},
      {"shutdown_seconds = 86401", false}, {"shutdown_seconds = -1", false},
      {"shutdown_seconds = 3 s", false}, {"helo_name = [192.0.2.1]", true},
      {"helo_name = [IPv6:2001:db8::1]", true}, {"helo_name = host:25", false},
      {"helo_name = vm_1", false},    {"charset = ISO-8859-15", true},
      {"charset = \"UTF-8\"", false},   {"dead_letter_dir = ", false},
      {"log = delivery.log", false},    {"log = ./delivery.log", false},
      {"log = '/var/log/zelmail.log'", false}, {"log = /var/log/\"x\"", true},
  };
  for (const Case& c : cases) {
    Settings s;
    SettingsProblems problems;
    ParseSettings(c.line, s, problems);
    // The message is built on either kind of mismatch, also when a note was expected and none
    // came, so notes[0] may be read only behind the empty check.
    EXPECT_EQ(problems.notes.empty(), c.taken) << c.line << (problems.notes.empty() ? "" : ": " + problems.notes[0]);
    EXPECT_TRUE(problems.refusal.empty()) << c.line;
  }
  Settings s;
  SettingsProblems problems;
  ParseSettings("log = SysLog", s, problems);
  EXPECT_EQ(s.log, "syslog") << "the three names are case-insensitive; paths are not";
}

// The spool's keys: durations in seconds, minutes, hours or days.
TEST(SettingsFile, SpoolKeys) {
  // Each expected text lists all the spool fields, so a key that disturbed a neighbour would show.
  // The defaults are 300 s, one hour and five days (432000 s). 3D gives 3 x 86400 = 259200, so the
  // case of the unit does not matter, and 90 without a unit is seconds. Zero, a sign, a space
  // before the unit, a unit without a number and 367 days are set aside.
  const std::pair<const char*, const char*> cases[] = {
      {"spool_dir = /var/spool/zelmail", "dir=/var/spool/zelmail all=0 first=300 max=3600 give-up=432000"},
      {"spool = ALL", "dir= all=1 first=300 max=3600 give-up=432000"},
      {"spool = failed", "dir= all=0 first=300 max=3600 give-up=432000"},
      {"retry_first = 1s", "dir= all=0 first=1 max=3600 give-up=432000"},
      {"retry_first = 90", "dir= all=0 first=90 max=3600 give-up=432000"},
      {"retry_max = 2h", "dir= all=0 first=300 max=7200 give-up=432000"},
      {"retry_give_up = 3D", "dir= all=0 first=300 max=3600 give-up=259200"},
      {"retry_first = 10m", "dir= all=0 first=600 max=3600 give-up=432000"},
      {"spool = some", ""}, {"spool_dir =", ""}, {"spool_dir = spool", ""}, {"retry_first = 0", ""}, {"retry_first = 5 m", ""},
      {"retry_max = m", ""}, {"retry_give_up = 367d", ""}, {"retry_first = -1s", ""},
  };
  for (const auto& [line, shown] : cases) {
    Settings s;
    SettingsProblems problems;
    ParseSettings(line, s, problems);
    // An empty expectation means that the line must leave a note; *shown is then the terminating
    // zero.
    EXPECT_EQ(problems.notes.empty(), *shown != '\0') << line;
    EXPECT_TRUE(problems.refusal.empty()) << line;
    if (problems.notes.empty()) {
      EXPECT_EQ("dir=" + s.spool.dir + " all=" + std::to_string(s.spool.all) + " first=" +
                    std::to_string(s.spool.retryFirst.count()) + " max=" + std::to_string(s.spool.retryMax.count()) +
                    " give-up=" + std::to_string(s.spool.retryGiveUp.count()),
                shown)
          << line;
    }
  }
}

// The security keys, each value as the session will see it; a bad value
// leaves the plain default and says so.
std::string Shown(const SmtpSecurity& s) {
  // Puts the fields in one line, so that a single comparison also catches a key that changed a
  // field not its own. ehlo appears only when it is on. auth is not part of the line and needs a
  // check of its own, as at the end of the OAuth test.
  const char* mode = s.mode == SmtpSecurity::Mode::kStartTls ? "starttls"
                     : s.mode == SmtpSecurity::Mode::kTls    ? "tls"
                                                             : "none";
  return std::string(mode) + (s.ehlo ? " ehlo" : "") + " user=" + s.user + " password=" + s.password +
         " ca=" + s.caFile + " pin=" + s.fingerprint;
}

TEST(SettingsFile, SecurityValuesAreCheckedKeyByKey) {
  const std::string pin = "5E:1F:00:A0:5E:1F:00:A0:5E:1F:00:A0:5E:1F:00:A0:"
                          "5E:1F:00:A0:5E:1F:00:A0:5E:1F:00:A0:5E:1F:00:A0";
  // The same pin without its colons: 32 bytes make 64 hex digits, and 31 colons bring the long
  // form to 95 characters. std::remove only moves the kept characters forward, so erase has to cut
  // off the tail.
  std::string bare = pin;
  bare.erase(std::remove(bare.begin(), bare.end(), ':'), bare.end());
  const std::string plain = Shown(SmtpSecurity{});
  struct Case {
    std::string line;
    std::string shown;  // empty: refused, and the refusal starts with `why`
    std::string why = {};
  };
  // Bad input here refuses the settings, where the plain keys only leave a note. That holds for a
  // misspelt key, and for a line without "=" that starts with a security key. A "#" after a value
  // belongs to the value, so it spoils the starttls before it. A pin is kept as written, with
  // colons or without. substr(1) leaves 63 digits; substr(2) plus zz has the right length, but two
  // characters that are not hex.
  const Case cases[] = {
      {"smtp_security = STARTTLS", "starttls user= password= ca= pin="},
      {"smtp_security = tls", "tls user= password= ca= pin="},
      {"smtp_security = none", plain},
      {"smtp_security = ssl", "", "line 1: smtp_security needs "},
      {"smtp_security = start_tls", "", "line 1: smtp_security needs "},
      {"smtp_security = starttls # the company's", "", "line 1: smtp_security needs "},
      {"smtp_security =", "", "line 1: smtp_security needs "},
      {"smtp_security = \"starttls\"", "", "line 1: smtp_security has its value in quotes"},
      {"smtp_securty = starttls", "", "line 1: unknown key \"smtp_securty\" (did you mean smtp_security?)"},
      {"tls = on", "", "line 1: unknown key \"tls\""},
      {"smtp_security starttls", "", "line 1: not a \"key = value\" line"},
      {"smtp_ehlo = Yes", "none ehlo user= password= ca= pin="},
      {"smtp_ehlo = no", plain},
      {"smtp_ehlo = 1", "", "line 1: smtp_ehlo needs "},
      {"smtp_user = ann@example.org", "none user=ann@example.org password= ca= pin="},
      {"smtp_user =", "", "line 1: smtp_user needs "},
      // Everything after the first '=' is the password, '#', ';' and inner spaces too.
      {"smtp_password =  p#ss; w=rd  ", "none user= password=p#ss; w=rd ca= pin="},
      {"smtp_password =", "", "line 1: smtp_password needs "},
      {"smtp_password = 'secret'", "", "line 1: smtp_password has its value in quotes"},
      {"smtp_ca_file = /etc/ssl/company root.pem", "none user= password= ca=/etc/ssl/company root.pem pin="},
      {"smtp_ca_file =", "", "line 1: smtp_ca_file needs "},
      {"smtp_ca_file = company-root.pem", "", "line 1: smtp_ca_file needs an absolute path"},
      {"smtp_tls_fingerprint = " + pin, "none user= password= ca= pin=" + pin},
      {"smtp_tls_fingerprint = " + bare, "none user= password= ca= pin=" + bare},
      {"smtp_tls_fingerprint = " + bare.substr(1), "", "line 1: smtp_tls_fingerprint needs "},
      {"smtp_tls_fingerprint = " + bare.substr(2) + "zz", "", "line 1: smtp_tls_fingerprint needs "},
      {"smtp_tls_fingerprint = sha256:" + bare, "", "line 1: smtp_tls_fingerprint needs "},
  };
  for (const Case& c : cases) {
    Settings s;
    SettingsProblems problems;
    ParseSettings(c.line, s, problems);
    // The message is evaluated only when the check fails, and then there is a note, so notes[0]
    // needs no guard here.
    EXPECT_TRUE(problems.notes.empty()) << c.line << ": " << problems.notes[0];
    if (c.shown.empty()) {
      // rfind with position 0 can match only at the very start, so this asks whether the refusal
      // begins with why.
      EXPECT_EQ(problems.refusal.rfind(c.why, 0), 0u) << c.line << ": " << problems.refusal;
    } else {
      EXPECT_EQ(Shown(s.security), c.shown) << c.line;
      EXPECT_TRUE(problems.refusal.empty()) << c.line << ": " << problems.refusal;
    }
  }
  // A login needs both halves; a security key is set once.
  for (const auto& [text, why] :
       {std::pair<std::string, std::string>{"smtp_user = ann@example.org\n", "smtp_user is set without smtp_password"},
        {"smtp_password = secret\n", "smtp_password is set without smtp_user"},
        {"smtp_ca_file = /etc/ssl/company-root.pem\n", "smtp_ca_file is set but smtp_security is none"},
        {"smtp_security = starttls\nlog = stderr\nsmtp_security = none\n",
         "line 3: smtp_security is set again (first on line 1)"}}) {
    // ParseSettings lets smtp_user, smtp_password or smtp_ca_file pass on its own, as the cases
    // above show. Whether they fit together is seen only through LoadSettings, so these texts go
    // through a file.
    const std::string path = Write("login-zelmail.conf", text);
    EXPECT_NE(LoadSettings(path, std::nullopt, {}).refusal.find(why), std::string::npos) << text;
  }

  // The first refusal stands; the lines after it are still read.
  Settings s;
  SettingsProblems problems;
  ParseSettings("smtp_security = start_tls\nsmtp_ehlo = maybe\ncolour = blue\n", s, problems);
  EXPECT_EQ(problems.refusal.rfind("line 1: smtp_security", 0), 0u) << problems.refusal;
  EXPECT_EQ(problems.notes, std::vector<std::string>{"line 3: unknown key \"colour\""});
}

TEST(SettingsFile, TextWithControlBytesIsRefusedWhole) {
  // The lengths are given because a std::string made from a char pointer ends at the first zero
  // byte, which would cut off the bytes under test. The second text is the start of a UTF-16 file
  // with its byte-order mark; the third carries a terminal escape. The first opens with a good log
  // line, which must not count either.
  for (const std::string& text : {std::string("log = stderr\nsmtp_security = starttls\0\n", 40),
                                  std::string("\xFF\xFEl\0o\0g\0", 8), std::string("helo_name = a\x1b[0m\n")}) {
    Settings s;
    SettingsProblems problems;
    ParseSettings(text, s, problems);
    EXPECT_NE(problems.refusal.find("not a text file"), std::string::npos) << problems.refusal;
    EXPECT_TRUE(s.log.empty() && s.heloName.empty()) << "nothing of it is used";
  }
}

TEST(SettingsFile, TheFirstPlaceFoundWinsAndZelmailConfigComesFirst) {
  const std::string xdg = Write("xdg-zelmail.conf", "helo_name = xdg.example.org\n");
  const std::string etc = Write("etc-zelmail.conf", "helo_name = etc.example.org\nlog = stderr\n");
  const std::string config = Write("own-zelmail.conf", "helo_name = own.example.org\n");
  const std::string missing = ::testing::TempDir() + "no-such-zelmail.conf";

  // The search steps over missing and ends at xdg, the first file that exists. Only etc sets log,
  // so a merge of the two would show there.
  LoadedSettings loaded = LoadSettings(std::nullopt, std::nullopt, {missing, xdg, etc});
  EXPECT_EQ(loaded.file, xdg);
  EXPECT_EQ(loaded.settings.heloName, "xdg.example.org");
  EXPECT_TRUE(loaded.settings.log.empty()) << "one file is read, not a merge";

  loaded = LoadSettings(std::nullopt, std::nullopt, {missing, etc});
  EXPECT_EQ(loaded.file, etc);
  EXPECT_EQ(loaded.settings.log, "stderr");

  // The first argument is the value of ZELMAIL_CONFIG. When it is given, the list is not searched,
  // though both of its files exist.
  loaded = LoadSettings(config, std::nullopt, {xdg, etc});
  EXPECT_EQ(loaded.file, config);
  EXPECT_EQ(loaded.settings.heloName, "own.example.org");

  // Named but not there: refused, no search, nothing of another file.
  loaded = LoadSettings(missing, std::nullopt, {xdg, etc});
  EXPECT_TRUE(loaded.settings.heloName.empty());
  EXPECT_EQ(loaded.refusal.rfind("ZELMAIL_CONFIG " + missing + ": cannot open it", 0), 0u) << loaded.refusal;

  // Not named and not there: the defaults, without a word.
  loaded = LoadSettings(std::nullopt, std::nullopt, {missing});
  EXPECT_TRUE(loaded.file.empty());
  EXPECT_TRUE(loaded.refusal.empty());
  EXPECT_TRUE(loaded.notes.empty());
}

TEST(SettingsFile, ZelmailLogTakesThePlaceOfTheFilesLog) {
  const std::string etc = Write("log-zelmail.conf", "log = /var/log/zelmail.log\n");
  // The second argument is the value of ZELMAIL_LOG. It wins over the file's log, and the next
  // call shows that it works with no settings file at all.
  EXPECT_EQ(LoadSettings(std::nullopt, "stderr", {etc}).settings.log, "stderr");
  EXPECT_EQ(LoadSettings(std::nullopt, "/tmp/x.log", {}).settings.log, "/tmp/x.log");
  EXPECT_EQ(LoadSettings(std::nullopt, "", {etc}).settings.log, "/var/log/zelmail.log")
      << "an empty variable is no override";
  // An override that cannot be used does not wipe out the file's log: it is set aside with a note,
  // and the value from etc stands.
  const LoadedSettings relative = LoadSettings(std::nullopt, "delivery.log", {etc});
  EXPECT_EQ(relative.settings.log, "/var/log/zelmail.log");
  EXPECT_EQ(relative.notes, std::vector<std::string>{"ZELMAIL_LOG needs stderr, syslog, debug or an absolute file "
                                                     "path; ignored"});
}


// The OAuth keys are security keys: a value refused, or keys that do not
// make a token source together, refuse the settings (every mail fails)
// instead of leaving the password path or no login in their place.
TEST(SettingsFile, OAuthKeysMakeATokenSourceOrRefuseTheSettings) {
  // The texts are split so that a case can leave out one part. grant is not enough alone: it still
  // needs a refresh token or a client secret.
  const std::string user = "smtp_user = ann@example.org\n";
  const std::string grant = "oauth_token_url = https://login.example.org/token\noauth_client_id = zel\n";
  struct Case {
    std::string text;
    std::string refused;  // a piece of the refusal; empty: none
  };
  // The first four texts are taken: a refresh token, a client secret, and a token command with
  // smtp_auth set to XOAUTH2 or to password. A missing key can be known only after the last line,
  // so ParseSettings judges these keys together once it has read them all. oauth_tokencache, a
  // near miss of a security key, refuses the settings where a misspelt plain key would leave a
  // note.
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
      {user + grant + "oauth_refresh_token = r\noauth_token_cache = tokens.json\n",
       "oauth_token_cache needs an absolute path"},
      {user + grant + "oauth_refresh_token = r\noauth_tokencache = /tmp/x\n", "unknown key \"oauth_tokencache\""},
  };
  for (const Case& c : cases) {
    Settings s;
    SettingsProblems problems;
    ParseSettings(c.text, s, problems);
    if (c.refused.empty()) {
      EXPECT_TRUE(problems.refusal.empty()) << c.text << problems.refusal;
      // This holds for the password case too: the token keys are kept even when smtp_auth does not
      // ask for a token.
      EXPECT_TRUE(s.oauth.Any()) << c.text;
      EXPECT_TRUE(problems.notes.empty()) << c.text;
    } else {
      EXPECT_NE(problems.refusal.find(c.refused), std::string::npos) << c.text << ": " << problems.refusal;
    }
  }
  Settings s;
  SettingsProblems problems;
  // A refresh token and a client secret may stand together. The secret runs to the end of its
  // line, with "#", ";" and the inner space, and without an smtp_auth line the choice stays at
  // kAuto.
  ParseSettings(user + grant + "oauth_refresh_token = r-1\noauth_client_secret = s#1; x\n", s, problems);
  EXPECT_EQ(s.oauth.tokenUrl, "https://login.example.org/token");
  EXPECT_EQ(s.oauth.clientSecret, "s#1; x");
  EXPECT_EQ(s.oauth.refreshToken, "r-1");
  EXPECT_EQ(s.security.auth, AuthChoice::kAuto);
}

}  // namespace
}  // namespace zel
