// SPDX-License-Identifier: MIT
// The settings file: `key = value` lines that turn on the delivery log,
// the dead-letter folder and the other choices a host cannot make through
// the five exports. Read once, by the library object at its first start;
// the result is plain data, copied where it is needed.
//
// Security fails closed: a file that is there but cannot be used, and a
// key that bears on security (or might: an unknown smtp_... key) whose
// value is refused, make a refusal, under which every mail fails unsent.
// Any other mistake keeps that key's default and becomes a note.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/oauth_tokens.h"
#include "smtp/smtp_security.h"

namespace zel {

// The spool: mails that failed for now, kept on disk and tried again by the
// worker of any process with the same folder. Off unless `dir` is set.
struct SpoolSettings {
  std::string dir;   // spool_dir
  bool all = false;  // spool = all: every mail is written down before it is queued
  std::chrono::seconds retryFirst{5 * 60};          // the first pause, doubled each try
  std::chrono::seconds retryMax{60 * 60};           // the longest pause
  std::chrono::seconds retryGiveUp{5 * 24 * 3600};  // then the mail goes to the dead letters
};

struct Settings {
  std::string log;            // "stderr", "syslog", "debug" or a file path; empty: no log
  std::string deadLetterDir;  // where undelivered mails are kept; empty: nowhere
  std::optional<unsigned> shutdownSeconds;  // MAIL_Done's bound; empty: the built-in one
  bool promptWakeup = false;  // worker_wakeup = prompt; poll (false) by default
  std::string heloName;       // HELO's argument; empty: the host name
  std::string charset;        // Content-Type's charset; empty: "windows-" and the code page
  SmtpSecurity security;      // smtp_security, smtp_user, ...: plain HELO unless asked
  OAuthSettings oauth;        // oauth_*: no OAuth unless asked
  SpoolSettings spool;        // spool_dir, spool, retry_*: no spool unless asked
  SmtpReuse reuse;            // smtp_reuse, smtp_reuse_idle, smtp_reuse_max: one connection per mail unless asked
  SmtpChunking chunking;      // smtp_chunking, smtp_chunking_window: BDAT where an EHLO session is offered it
};

// The sessions' security from `settings`, an OAuth token source made here,
// once, so that every session made from the result shares its tokens.
SmtpSecurity SessionSecurity(const Settings& settings);

// The most a settings file may hold: a few dozen lines are all it needs,
// and a path such as /dev/zero must not fill the host's memory.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// What was wrong with the settings: notes (line number and why) for the
// lines and values set aside, and the first refusal, if any.
struct SettingsProblems {
  std::vector<std::string> notes;
  std::string refusal;  // empty: the settings may be used
};

// Parses the text of a settings file into `settings`. A line it cannot use
// or a bad value leaves the key as it was and adds a note, or sets the
// refusal when the key bears on security. A UTF-8 byte-order mark at the
// start is skipped; control bytes anywhere refuse the text.
void ParseSettings(std::string_view text, Settings& settings, SettingsProblems& problems);

// The settings as found, and what the log should say about them.
struct LoadedSettings {
  Settings settings;
  std::string file;  // the file read or refused; empty when none was found
  // Shown in the log, or on stderr when there is no log. While `refusal`
  // is set every mail fails unsent; `settings` then holds no credentials.
  std::vector<std::string> notes;
  std::string refusal;
  // The refusal's cause passes (descriptors or memory ran out, a read was
  // cut short): the settings are read again before each try, and the mail
  // waits for them rather than failing for good.
  bool refusalPasses = false;
  // ZELMAIL_OUTCOMES: the file of the host's outcome channel; empty: none.
  std::string outcomes;
};

// ZELMAIL_CONFIG's file when the variable is set (`configVariable`; a file
// it names must be there), else the first of `searchList` that exists;
// then ZELMAIL_LOG (`logVariable`), when set, takes the place of the
// file's `log`.
LoadedSettings LoadSettings(const std::optional<std::string>& configVariable,
                            const std::optional<std::string>& logVariable,
                            const std::vector<std::string>& searchList);

// The places to look in: the system's (a place left out is told in
// `notes`), or the paths that ZELMAIL_TEST_SETTINGS_PATHS lists when it is
// set (empty: none), so that tests never read the user's own files.
std::vector<std::string> SettingsSearchList(std::vector<std::string>& notes, const std::string& libraryPath = {});

// LoadSettings with the process's environment and SettingsSearchList();
// `libraryPath` as there.
LoadedSettings LoadSystemSettings(const std::string& libraryPath = {});

}  // namespace zel
