// The settings file: `key = value` lines that turn on the delivery log,
// the dead-letter folder and the other choices a host cannot make through
// the five exports. Read once, by the library object at its first start;
// the result is plain data, copied where it is needed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/oauth_tokens.h"
#include "smtp/smtp_security.h"

namespace zel {

struct Settings {
  std::string log;            // "stderr", "syslog", "debug" or a file path; empty: no log
  std::string deadLetterDir;  // where undelivered mails are kept; empty: nowhere
  std::optional<unsigned> shutdownSeconds;  // MAIL_Done's bound; empty: the built-in one
  bool promptWakeup = false;  // worker_wakeup = prompt; poll (false) by default
  std::string heloName;       // HELO's argument; empty: the host name
  std::string charset;        // Content-Type's charset; empty: "windows-" and the code page
  SmtpSecurity security;      // smtp_security, smtp_user, ...: plain HELO unless asked
  OAuthSettings oauth;        // oauth_*: no OAuth unless asked
  // Security values that were refused, each a note: the mail must not go
  // out without them, so every mail fails at the step "settings".
  std::vector<std::string> refusedSecurity;
};

// What the OAuth keys hold together, checked once the whole file is read:
// each problem refuses the settings as a security value does.
void CheckOAuthSettings(Settings& settings);

// The sessions' security from `settings`: a refused security value stops
// every mail, and an OAuth token source is made here, once, so that every
// session made from the result shares its tokens.
SmtpSecurity SessionSecurity(const Settings& settings);

// Parses the text of a settings file into `settings`. Every line it cannot
// use adds a note (line number and why) to `notes`; such a line, or a bad
// value, leaves the key as it was.
void ParseSettings(std::string_view text, Settings& settings, std::vector<std::string>& notes);

// The settings as found, and what the log should say about them.
struct LoadedSettings {
  Settings settings;
  std::string file;                // the file read; empty when none was
  std::vector<std::string> notes;  // for the log: lines and values that were wrong
  std::string unreadable;          // for stderr: ZELMAIL_CONFIG named a file that cannot be read
};

// ZELMAIL_CONFIG's file when the variable is set (`configVariable`), else
// the first of `searchList` that exists; then ZELMAIL_LOG (`logVariable`),
// when set, takes the place of the file's `log`.
LoadedSettings LoadSettings(const std::optional<std::string>& configVariable,
                            const std::optional<std::string>& logVariable,
                            const std::vector<std::string>& searchList);

// The places to look in: the system's, or the paths that
// ZELMAIL_TEST_SETTINGS_PATHS lists when it is set (empty: none), so that
// tests never read the user's own files.
std::vector<std::string> SettingsSearchList();

// LoadSettings with the process's environment and SettingsSearchList().
LoadedSettings LoadSystemSettings();

}  // namespace zel
