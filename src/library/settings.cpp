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


// ---- OAuth 2.0 sign-in: smtp_auth and the oauth_* keys -------------------
// Security keys: a value they refuse stops every mail (refusedSecurity)
// rather than leaving a weaker default in place.

bool ApplySmtpAuth(Settings& settings, std::string_view value, std::string& why) {
  const std::string lower = Lower(value);
  constexpr std::pair<const char*, AuthChoice> kChoices[] = {{"auto", AuthChoice::kAuto},
                                                             {"password", AuthChoice::kPassword},
                                                             {"xoauth2", AuthChoice::kXoauth2},
                                                             {"oauthbearer", AuthChoice::kOAuthBearer}};
  for (const auto& [name, choice] : kChoices) {
    if (lower == name) {
      settings.security.auth = choice;
      return true;
    }
  }
  why = "needs auto, password, xoauth2 or oauthbearer";
  return false;
}

bool ApplyOAuthTokenCommand(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.oauth.tokenCommand, value, why);
}

bool ApplyOAuthTokenUrl(Settings& settings, std::string_view value, std::string& why) {
  // The client secret and the refresh token go to it: never in plain text.
  if (Lower(value.substr(0, 8)) != "https://" || value.size() <= 8) {
    why = "needs an https:// URL";
    return false;
  }
  return ApplyText(settings.oauth.tokenUrl, value, why);
}

bool ApplyOAuthClientId(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.oauth.clientId, value, why);
}

bool ApplyOAuthClientSecret(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.oauth.clientSecret, value, why);
}

bool ApplyOAuthScope(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.oauth.scope, value, why);
}

bool ApplyOAuthRefreshToken(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.oauth.refreshToken, value, why);
}

bool ApplyOAuthTokenCache(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.oauth.tokenCache, value, why);
}

bool ApplyOAuthCaFile(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.oauth.caFile, value, why);
}

struct SettingsKey {
  const char* name;  // lower case
  ApplyValue apply;
  bool security = false;  // a refused value stops every mail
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
    // OAuth 2.0 sign-in.
    {"smtp_auth", ApplySmtpAuth, true},
    {"oauth_token_command", ApplyOAuthTokenCommand, true},
    {"oauth_token_url", ApplyOAuthTokenUrl, true},
    {"oauth_client_id", ApplyOAuthClientId, true},
    {"oauth_client_secret", ApplyOAuthClientSecret, true},
    {"oauth_scope", ApplyOAuthScope, true},
    {"oauth_refresh_token", ApplyOAuthRefreshToken, true},
    {"oauth_token_cache", ApplyOAuthTokenCache, true},
    {"oauth_ca_file", ApplyOAuthCaFile, true},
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
    if (known->apply(settings, value, why)) continue;
    if (known->security) {
      notes.push_back(Note(number, key + " " + why + "; no mail goes out until it is mended"));
      settings.refusedSecurity.push_back(notes.back());
    } else {
      notes.push_back(Note(number, key + " " + why + "; ignored"));
    }
  }
  const std::size_t before = settings.refusedSecurity.size();
  CheckOAuthSettings(settings);
  for (std::size_t i = before; i < settings.refusedSecurity.size(); ++i)
    notes.push_back(settings.refusedSecurity[i] + "; no mail goes out until it is mended");
}

void CheckOAuthSettings(Settings& settings) {
  const OAuthSettings& oauth = settings.oauth;
  const bool wantsToken = settings.security.auth == AuthChoice::kXoauth2 ||
                          settings.security.auth == AuthChoice::kOAuthBearer;
  std::vector<std::string> problems;
  if (wantsToken && !oauth.Any())
    problems.push_back("smtp_auth asks for a token: needs oauth_token_command or oauth_token_url");
  if (oauth.Any() && settings.security.user.empty())
    problems.push_back("OAuth signs in as smtp_user: needs smtp_user (the mailbox)");
  if (oauth.tokenCommand.empty() && !oauth.tokenUrl.empty()) {
    if (oauth.clientId.empty()) problems.push_back("oauth_token_url needs oauth_client_id");
    if (oauth.refreshToken.empty() && oauth.clientSecret.empty())
      problems.push_back("the client-credentials grant (no oauth_refresh_token) needs oauth_client_secret");
  }
  if (oauth.tokenUrl.empty() && oauth.tokenCommand.empty() &&
      (!oauth.clientId.empty() || !oauth.clientSecret.empty() || !oauth.refreshToken.empty() ||
       !oauth.tokenCache.empty()))
    problems.push_back("oauth_client_id, oauth_client_secret, oauth_refresh_token and oauth_token_cache "
                       "need oauth_token_url");
  for (std::string& p : problems) settings.refusedSecurity.push_back(std::move(p));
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
  const Settings& read = loaded.settings;
  const char* secret = !read.security.password.empty()   ? "smtp_password"
                       : !read.oauth.clientSecret.empty() ? "oauth_client_secret"
                       : !read.oauth.refreshToken.empty() ? "oauth_refresh_token"
                                                          : nullptr;
  if (secret != nullptr && sharedRead) {
    loaded.unreadable = loaded.file + ": holds " + secret + " but group or others may read it "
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

SmtpSecurity SessionSecurity(const Settings& settings) {
  SmtpSecurity security = settings.security;
  if (!settings.refusedSecurity.empty()) {
    security.refused = settings.refusedSecurity.front();
  } else if (settings.oauth.Any()) {
    security.tokens = std::make_shared<COAuthTokens>(settings.oauth);
  }
  return security;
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
