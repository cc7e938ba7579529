// SPDX-License-Identifier: MIT

#include "library/settings.h"

#include <cctype>
#include <charconv>

#include "platform/private_files.h"
#include "platform/process_environment.h"
#include "platform/tls_connection.h"

namespace zel {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool AllOf(std::string_view text, bool (*allowed)(char)) {
  for (char c : text)
    if (!allowed(c)) return false;
  return true;
}

// Each key takes its value, or says why not and leaves the setting alone.
using ApplyValue = bool (*)(Settings& settings, std::string_view value, std::string& why);

bool ApplyLog(Settings& settings, std::string_view value, std::string& why) {
  if (value.empty()) {
    why = "needs stderr, syslog, debug or a file path";
    return false;
  }
  const std::string lower = Lower(value);
  settings.log = lower == "stderr" || lower == "syslog" || lower == "debug" ? lower : std::string(value);
  return true;
}

bool ApplyDeadLetterDir(Settings& settings, std::string_view value, std::string& why) {
  if (value.empty()) {
    why = "needs a folder";
    return false;
  }
  settings.deadLetterDir = value;
  return true;
}

bool ApplyShutdownSeconds(Settings& settings, std::string_view value, std::string& why) {
  constexpr unsigned kMost = 24 * 3600;
  unsigned seconds = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || seconds > kMost) {
    why = "needs a whole number of seconds from 0 to " + std::to_string(kMost);
    return false;
  }
  settings.shutdownSeconds = seconds;
  return true;
}

// A domain name or an address literal, as HELO takes them.
bool ApplyHeloName(Settings& settings, std::string_view value, std::string& why) {
  const bool literal = value.size() > 2 && value.front() == '[' && value.back() == ']';
  const std::string_view inner = literal ? value.substr(1, value.size() - 2) : value;
  const bool ok = !inner.empty() && value.size() <= 255 && AllOf(inner, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == ':';
  });
  if (!ok || (!literal && inner.find(':') != std::string_view::npos)) {
    why = "needs a host name (letters, digits, '-' and '.') or an address in brackets";
    return false;
  }
  settings.heloName = value;
  return true;
}

// A MIME charset name (RFC 2978's mime-charset characters).
bool ApplyCharset(Settings& settings, std::string_view value, std::string& why) {
  const bool ok = !value.empty() && value.size() <= 40 && AllOf(value, [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
           std::string_view("!#$%&'+-^_`{}~").find(c) != std::string_view::npos;
  });
  if (!ok) {
    why = "needs a charset name such as UTF-8";
    return false;
  }
  settings.charset = value;
  return true;
}

bool ApplyWorkerWakeup(Settings& settings, std::string_view value, std::string& why) {
  const std::string lower = Lower(value);
  if (lower != "poll" && lower != "prompt") {
    why = "needs poll or prompt";
    return false;
  }
  settings.promptWakeup = lower == "prompt";
  return true;
}

bool ApplySmtpSecurity(Settings& settings, std::string_view value, std::string& why) {
  const std::string lower = Lower(value);
  if (lower == "none") {
    settings.security.mode = SmtpSecurity::Mode::kNone;
  } else if (lower == "starttls") {
    settings.security.mode = SmtpSecurity::Mode::kStartTls;
  } else if (lower == "tls") {
    settings.security.mode = SmtpSecurity::Mode::kTls;
  } else {
    why = "needs none, starttls or tls";
    return false;
  }
  return true;
}

bool ApplySmtpEhlo(Settings& settings, std::string_view value, std::string& why) {
  const std::string lower = Lower(value);
  if (lower != "yes" && lower != "no") {
    why = "needs yes or no";
    return false;
  }
  settings.security.ehlo = lower == "yes";
  return true;
}

// A value that goes into a command line or a path as it stands.
bool ApplyText(std::string& setting, std::string_view value, std::string& why) {
  if (value.empty() || value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    why = "needs a value on one line";
    return false;
  }
  setting = value;
  return true;
}

bool ApplySmtpUser(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.security.user, value, why);
}

bool ApplySmtpPassword(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.security.password, value, why);
}

bool ApplySmtpCaFile(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.security.caFile, value, why);
}

bool ApplySmtpTlsFingerprint(Settings& settings, std::string_view value, std::string& why) {
  std::string bytes;
  if (!platform::ParseSha256Fingerprint(value, &bytes)) {
    why = "needs a SHA-256 fingerprint: 64 hex digits, \":\" between bytes allowed";
    return false;
  }
  settings.security.fingerprint = value;
  return true;
}

// The spool's keys.

bool ApplySpoolDir(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.spool.dir, value, why);
}

bool ApplySpool(Settings& settings, std::string_view value, std::string& why) {
  const std::string lower = Lower(value);
  if (lower != "failed" && lower != "all") {
    why = "needs failed or all";
    return false;
  }
  settings.spool.all = lower == "all";
  return true;
}

// "90", "90s", "5m", "1h", "5d": a whole number of seconds, minutes, hours
// or days, from one second to a year.
bool ApplyDuration(std::chrono::seconds& setting, std::string_view value, std::string& why) {
  constexpr unsigned long long kMost = 366ull * 24 * 3600;
  std::string_view digits = value;
  unsigned long long unit = 1;
  if (!digits.empty()) {
    switch (std::tolower(static_cast<unsigned char>(digits.back()))) {
      case 's': unit = 1; digits.remove_suffix(1); break;
      case 'm': unit = 60; digits.remove_suffix(1); break;
      case 'h': unit = 3600; digits.remove_suffix(1); break;
      case 'd': unit = 24 * 3600; digits.remove_suffix(1); break;
      default: break;
    }
  }
  unsigned long long count = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), count);
  if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || count == 0 ||
      count > kMost / unit) {
    why = "needs a duration such as 30s, 5m, 1h or 5d (one second to a year)";
    return false;
  }
  setting = std::chrono::seconds(static_cast<long long>(count * unit));
  return true;
}

bool ApplyRetryFirst(Settings& settings, std::string_view value, std::string& why) {
  return ApplyDuration(settings.spool.retryFirst, value, why);
}

bool ApplyRetryMax(Settings& settings, std::string_view value, std::string& why) {
  return ApplyDuration(settings.spool.retryMax, value, why);
}

bool ApplyRetryGiveUp(Settings& settings, std::string_view value, std::string& why) {
  return ApplyDuration(settings.spool.retryGiveUp, value, why);
}

// The end of the spool's keys.

struct SettingsKey {
  const char* name;  // lower case
  ApplyValue apply;
};

// Every key the file knows; a new setting is one more row.
constexpr SettingsKey kKeys[] = {
    {"log", ApplyLog},
    {"dead_letter_dir", ApplyDeadLetterDir},
    {"shutdown_seconds", ApplyShutdownSeconds},
    {"helo_name", ApplyHeloName},
    {"charset", ApplyCharset},
    {"worker_wakeup", ApplyWorkerWakeup},
    {"smtp_security", ApplySmtpSecurity},
    {"smtp_ehlo", ApplySmtpEhlo},
    {"smtp_user", ApplySmtpUser},
    {"smtp_password", ApplySmtpPassword},
    {"smtp_ca_file", ApplySmtpCaFile},
    {"smtp_tls_fingerprint", ApplySmtpTlsFingerprint},
    // the spool
    {"spool_dir", ApplySpoolDir},
    {"spool", ApplySpool},
    {"retry_first", ApplyRetryFirst},
    {"retry_max", ApplyRetryMax},
    {"retry_give_up", ApplyRetryGiveUp},
};

std::string Note(std::size_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

}  // namespace

void ParseSettings(std::string_view text, Settings& settings, std::vector<std::string>& notes) {
  std::size_t number = 0;
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Comments start a line; a value may hold "#" or ";" (a path, say).
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // An .ini file's [section] line groups nothing here.
    if (line.front() == '[' && line.back() == ']') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      notes.push_back(Note(number, "not a \"key = value\" line"));
      continue;
    }
    const std::string key = Lower(Trim(line.substr(0, equals)));
    const std::string_view value = Trim(line.substr(equals + 1));
    const SettingsKey* known = nullptr;
    for (const SettingsKey& k : kKeys)
      if (key == k.name) known = &k;
    if (known == nullptr) {
      notes.push_back(Note(number, "unknown key \"" + key + "\""));
      continue;
    }
    std::string why;
    if (!known->apply(settings, value, why)) notes.push_back(Note(number, key + " " + why + "; ignored"));
  }
}

LoadedSettings LoadSettings(const std::optional<std::string>& configVariable,
                            const std::optional<std::string>& logVariable,
                            const std::vector<std::string>& searchList) {
  LoadedSettings loaded;
  std::string text, why;
  bool sharedRead = false;
  if (configVariable && !configVariable->empty()) {
    if (platform::ReadWholeFile(*configVariable, text, why, &sharedRead))
      loaded.file = *configVariable;
    else
      loaded.unreadable = "ZELMAIL_CONFIG " + *configVariable + ": " + why + "; defaults used";
  } else {
    for (const std::string& path : searchList) {
      if (platform::ReadWholeFile(path, text, why, &sharedRead)) {
        loaded.file = path;
        break;
      }
    }
  }
  if (!loaded.file.empty()) ParseSettings(text, loaded.settings, loaded.notes);
  // A password that others can read is no secret any more; as msmtp and
  // ssh do, such a file is not used at all.
  if (!loaded.settings.security.password.empty() && sharedRead) {
    loaded.unreadable = loaded.file + ": holds smtp_password but group or others may read it "
                        "(chmod 600 it); settings file not used, defaults used";
    loaded.notes = {loaded.unreadable};
    loaded.settings = Settings{};
    loaded.file.clear();
  }
  if (logVariable && !logVariable->empty()) {
    std::string problem;
    if (!ApplyLog(loaded.settings, Trim(*logVariable), problem))
      loaded.notes.push_back("ZELMAIL_LOG " + problem);
  }
  return loaded;
}

std::vector<std::string> SettingsSearchList() {
  const auto paths = platform::EnvironmentVariable("ZELMAIL_TEST_SETTINGS_PATHS");
  if (!paths) return platform::SettingsSearchList();
  std::vector<std::string> list;
  std::size_t start = 0;
  while (start < paths->size()) {
    std::size_t end = paths->find(platform::PathListSeparator(), start);
    if (end == std::string::npos) end = paths->size();
    if (end > start) list.push_back(paths->substr(start, end - start));
    start = end + 1;
  }
  return list;
}

LoadedSettings LoadSystemSettings() {
  return LoadSettings(platform::EnvironmentVariable("ZELMAIL_CONFIG"),
                      platform::EnvironmentVariable("ZELMAIL_LOG"), SettingsSearchList());
}

}  // namespace zel
