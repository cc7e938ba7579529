// SPDX-License-Identifier: MIT

#include "library/settings.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>

#include "platform/https_post.h"
#include "platform/private_files.h"
#include "platform/secret_protection.h"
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

// A relative path would name a different file in every folder the host
// is started from.
bool ApplyLog(Settings& settings, std::string_view value, std::string& why) {
  const std::string lower = Lower(value);
  if (lower == "stderr" || lower == "syslog" || lower == "debug") {
    settings.log = lower;
    return true;
  }
  if (!platform::IsAbsolutePath(value)) {
    why = "needs stderr, syslog, debug or an absolute file path";
    return false;
  }
  settings.log = value;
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

// A choice of two words, in any case: `setting` holds whether it was `on`.
bool ApplyEither(bool& setting, std::string_view value, const char* on, const char* off, const char* needs,
                 std::string& why) {
  const std::string lower = Lower(value);
  if (lower != on && lower != off) {
    why = needs;
    return false;
  }
  setting = lower == on;
  return true;
}

bool ApplyWorkerWakeup(Settings& settings, std::string_view value, std::string& why) {
  return ApplyEither(settings.promptWakeup, value, "prompt", "poll", "needs poll or prompt", why);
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
  return ApplyEither(settings.security.ehlo, value, "yes", "no", "needs yes or no", why);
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

// A secret as written, or written as "dpapi:<Base64>" (zelmail-send
// --protect), opened here for this user; one that cannot be opened is
// refused, never used as the text it is.
bool ApplySecret(std::string& setting, std::string_view value, std::string& why) {
  if (!ApplyText(setting, value, why)) return false;
  if (value.substr(0, platform::kProtectedPrefix.size()) != platform::kProtectedPrefix) return true;
  std::string secret;
  const bool opened = platform::UnprotectSecret(value, secret, why) && ApplyText(setting, secret, why);
  if (!opened) setting.clear();
  return opened;
}

bool ApplySmtpPassword(Settings& settings, std::string_view value, std::string& why) {
  return ApplySecret(settings.security.password, value, why);
}

// The roots to trust: a relative path would let the folder the host is
// started from choose them.
bool ApplyAbsolutePath(std::string& setting, std::string_view value, std::string& why) {
  if (!value.empty() && !platform::IsAbsolutePath(value)) {
    why = "needs an absolute path";
    return false;
  }
  return ApplyText(setting, value, why);
}

bool ApplySmtpCaFile(Settings& settings, std::string_view value, std::string& why) {
  return ApplyAbsolutePath(settings.security.caFile, value, why);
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
// Security keys: a value they refuse refuses the settings, and every mail
// fails, rather than leaving a weaker default in place.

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
  if (!platform::IsHttpsUrl(value)) {
    why = "needs an https:// URL";
    return false;
  }
  return ApplyText(settings.oauth.tokenUrl, value, why);
}

bool ApplyOAuthClientId(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.oauth.clientId, value, why);
}

bool ApplyOAuthClientSecret(Settings& settings, std::string_view value, std::string& why) {
  return ApplySecret(settings.oauth.clientSecret, value, why);
}

bool ApplyOAuthScope(Settings& settings, std::string_view value, std::string& why) {
  return ApplyText(settings.oauth.scope, value, why);
}

bool ApplyOAuthRefreshToken(Settings& settings, std::string_view value, std::string& why) {
  return ApplySecret(settings.oauth.refreshToken, value, why);
}

// Files that hold or choose secrets: as smtp_ca_file, never relative to
// wherever the host was started.
bool ApplyOAuthTokenCache(Settings& settings, std::string_view value, std::string& why) {
  return ApplyAbsolutePath(settings.oauth.tokenCache, value, why);
}

bool ApplyOAuthCaFile(Settings& settings, std::string_view value, std::string& why) {
  return ApplyAbsolutePath(settings.oauth.caFile, value, why);
}
// The spool's keys.

// Absolute: processes that share a spool must name the same folder, from
// wherever they were started.
bool ApplySpoolDir(Settings& settings, std::string_view value, std::string& why) {
  if (!platform::IsAbsolutePath(value)) {
    why = "needs an absolute folder path";
    return false;
  }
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

// Connection reuse: neither weakens nor strengthens what a session checks
// (each mail still goes over a connection that passed them all), so a bad
// value keeps the default, one connection per mail.
bool ApplySmtpReuse(Settings& settings, std::string_view value, std::string& why) {
  return ApplyEither(settings.reuse.enabled, value, "yes", "no", "needs yes or no", why);
}

bool ApplySmtpReuseIdle(Settings& settings, std::string_view value, std::string& why) {
  return ApplyDuration(settings.reuse.idle, value, why);
}

// A count of mails from 1 to `most`.
bool ApplyMails(unsigned& setting, std::string_view value, unsigned most, std::string& why) {
  unsigned mails = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), mails);
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || mails == 0 || mails > most) {
    why = "needs a whole number of mails from 1 to " + std::to_string(most);
    return false;
  }
  setting = mails;
  return true;
}

bool ApplySmtpReuseMax(Settings& settings, std::string_view value, std::string& why) {
  return ApplyMails(settings.reuse.maxMails, value, 100000, why);
}

// CHUNKING: the same mail goes either way, so a bad value keeps the
// default.
bool ApplySmtpChunking(Settings& settings, std::string_view value, std::string& why) {
  return ApplyEither(settings.chunking.enabled, value, "yes", "no", "needs yes or no", why);
}

bool ApplySmtpChunkingWindow(Settings& settings, std::string_view value, std::string& why) {
  return ApplyMails(settings.chunking.window, value, SmtpChunking::kMostWindow, why);
}

struct SettingsKey {
  const char* name;  // lower case
  ApplyValue apply;
  bool security;  // a refused value stops every mail instead of keeping the default
};

// Every key the file knows; a new setting is one more row.
constexpr SettingsKey kKeys[] = {
    {"log", ApplyLog, false},
    {"dead_letter_dir", ApplyDeadLetterDir, false},
    {"shutdown_seconds", ApplyShutdownSeconds, false},
    {"helo_name", ApplyHeloName, false},
    {"charset", ApplyCharset, false},
    {"worker_wakeup", ApplyWorkerWakeup, false},
    {"smtp_security", ApplySmtpSecurity, true},
    {"smtp_ehlo", ApplySmtpEhlo, true},
    {"smtp_user", ApplySmtpUser, true},
    {"smtp_password", ApplySmtpPassword, true},
    {"smtp_ca_file", ApplySmtpCaFile, true},
    {"smtp_tls_fingerprint", ApplySmtpTlsFingerprint, true},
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
    // the spool
    {"spool_dir", ApplySpoolDir, false},
    {"spool", ApplySpool, false},
    {"retry_first", ApplyRetryFirst, false},
    {"retry_max", ApplyRetryMax, false},
    {"retry_give_up", ApplyRetryGiveUp, false},
    // connection reuse
    {"smtp_reuse", ApplySmtpReuse, false},
    {"smtp_reuse_idle", ApplySmtpReuseIdle, false},
    {"smtp_reuse_max", ApplySmtpReuseMax, false},
    // CHUNKING
    {"smtp_chunking", ApplySmtpChunking, false},
    {"smtp_chunking_window", ApplySmtpChunkingWindow, false},
};

// A word that is no key of ours but reads as one meant for the connection's
// security (a misspelt smtp_security, msmtp's "tls" or "password"): setting
// it aside could send in plain text what the user meant to protect.
bool MightBearOnSecurity(std::string_view word) {
  const std::string lower = Lower(word);
  for (const char* prefix : {"smtp", "oauth", "tls", "ssl", "starttls", "auth", "user", "pass", "ca_", "cert",
                             "fingerprint"})
    if (lower.rfind(prefix, 0) == 0) return true;
  return false;
}

// The edit distance of two short words, a swap of neighbours counting as
// one edit (the optimal string alignment distance); keys are short.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  constexpr std::size_t kLongest = 64;
  if (a.size() > kLongest || b.size() > kLongest) return kLongest;
  std::size_t d[kLongest + 1][kLongest + 1];
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// " (did you mean spool_dir?)" for a key a slip or two away from one of
// ours; empty when none is that near.
std::string DidYouMean(std::string_view key) {
  const char* nearest = nullptr;
  std::size_t best = 3;
  for (const SettingsKey& k : kKeys) {
    const std::size_t d = EditDistance(key, k.name);
    if (d < best && d * 3 <= std::string_view(k.name).size()) {
      best = d;
      nearest = k.name;
    }
  }
  return nearest != nullptr ? std::string(" (did you mean ") + nearest + "?)" : std::string();
}

std::string Note(std::size_t line, const std::string& what) {
  return "line " + std::to_string(line) + ": " + what;
}

// One problem, as a note or, for a key that bears on security, as the
// refusal (the first one stands).
void Report(SettingsProblems& problems, bool security, const std::string& what) {
  if (!security) {
    problems.notes.push_back(what);
  } else if (problems.refusal.empty()) {
    problems.refusal = what;
  }
}

// What the OAuth keys hold together, once the whole file is read: keys
// that make no token source refuse the settings as a refused value does.
void CheckOAuthSettings(const Settings& settings, SettingsProblems& problems) {
  const OAuthSettings& oauth = settings.oauth;
  const bool wantsToken = settings.security.auth == AuthChoice::kXoauth2 ||
                          settings.security.auth == AuthChoice::kOAuthBearer;
  std::vector<std::string> found;
  if (wantsToken && !oauth.Any())
    found.push_back("smtp_auth asks for a token: needs oauth_token_command or oauth_token_url");
  if (oauth.Any() && settings.security.user.empty())
    found.push_back("OAuth signs in as smtp_user: needs smtp_user (the mailbox)");
  if (oauth.tokenCommand.empty() && !oauth.tokenUrl.empty()) {
    if (oauth.clientId.empty()) found.push_back("oauth_token_url needs oauth_client_id");
    if (oauth.refreshToken.empty() && oauth.clientSecret.empty())
      found.push_back("the client-credentials grant (no oauth_refresh_token) needs oauth_client_secret");
  }
  if (oauth.tokenUrl.empty() && oauth.tokenCommand.empty() &&
      (!oauth.clientId.empty() || !oauth.clientSecret.empty() || !oauth.refreshToken.empty() ||
       !oauth.tokenCache.empty()))
    found.push_back("oauth_client_id, oauth_client_secret, oauth_refresh_token and oauth_token_cache "
                    "need oauth_token_url");
  for (const std::string& p : found) Report(problems, true, p);
}

// The byte that makes `text` no settings text: a control byte other than
// tab and the line ends (a NUL of a UTF-16 file, say); npos for none.
std::size_t ControlByte(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte < 0x20 && byte != '\t' && byte != '\r' && byte != '\n') || byte == 0x7f) return i;
  }
  return std::string_view::npos;
}

}  // namespace

void ParseSettings(std::string_view text, Settings& settings, SettingsProblems& problems) {
  // Notepad starts a UTF-8 file with a byte-order mark.
  constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
  if (text.substr(0, kByteOrderMark.size()) == kByteOrderMark) text.remove_prefix(kByteOrderMark.size());
  if (const std::size_t at = ControlByte(text); at != std::string_view::npos) {
    const auto lines = std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(at), '\n');
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text[at]));
    problems.refusal = Note(static_cast<std::size_t>(lines) + 1,
                            std::string("byte ") + byte + ": not a text file (save it as UTF-8 or ANSI text)");
    return;
  }
  std::size_t number = 0;
  std::vector<std::pair<const SettingsKey*, std::size_t>> seen;  // the security keys met, and where
  while (!text.empty()) {
    ++number;
    const std::size_t end = text.find('\n');
    std::string_view line = Trim(text.substr(0, end));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Comments start a line; a value may hold "#" or ";" (a path, a
    // password), so there are no comments after a value.
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // An .ini file's [section] line groups nothing here.
    if (line.front() == '[' && line.back() == ']') continue;
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      const std::string_view word = line.substr(0, line.find_first_of(" \t"));
      Report(problems, MightBearOnSecurity(word), Note(number, "not a \"key = value\" line"));
      continue;
    }
    const std::string key = Lower(Trim(line.substr(0, equals)));
    const std::string_view value = Trim(line.substr(equals + 1));
    const SettingsKey* known = nullptr;
    for (const SettingsKey& k : kKeys)
      if (key == k.name) known = &k;
    if (known == nullptr) {
      Report(problems, MightBearOnSecurity(key), Note(number, "unknown key \"" + key + "\"" + DidYouMean(key)));
      continue;
    }
    // A second line for a security key would quietly take the first one's
    // place: which of the two the user meant, nobody can tell.
    if (known->security) {
      const auto earlier = std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == known; });
      if (earlier != seen.end()) {
        Report(problems, true, Note(number, key + " is set again (first on line " + std::to_string(earlier->second) + ")"));
        continue;
      }
      seen.emplace_back(known, number);
    }
    // Quotes are no part of the syntax: kept, they would become part of a
    // path or a password that then never matches.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      Report(problems, known->security,
             Note(number, key + " has its value in quotes; write it without them" + (known->security ? "" : "; ignored")));
      continue;
    }
    std::string why;
    if (!known->apply(settings, value, why))
      Report(problems, known->security, Note(number, key + " " + why + (known->security ? "" : "; ignored")));
  }
  CheckOAuthSettings(settings, problems);
}

LoadedSettings LoadSettings(const std::optional<std::string>& configVariable,
                            const std::optional<std::string>& logVariable,
                            const std::vector<std::string>& searchList) {
  LoadedSettings loaded;
  std::string text, why;
  bool sharedRead = false;
  platform::SettingsFileRead read = platform::SettingsFileRead::kMissing;
  if (configVariable && !configVariable->empty()) {
    // Named, it must be there: without it the mail would go as the
    // defaults send it, which is not what the user asked for.
    loaded.file = *configVariable;
    read = platform::ReadSettingsFile(loaded.file, kMaxSettingsBytes, text, why, sharedRead);
    if (read == platform::SettingsFileRead::kMissing) read = platform::SettingsFileRead::kUnusable;
  } else {
    for (const std::string& path : searchList) {
      read = platform::ReadSettingsFile(path, kMaxSettingsBytes, text, why, sharedRead);
      // A place that cannot be looked at now might hold the file: the later
      // places stand behind it only once it is known to be empty.
      if (read == platform::SettingsFileRead::kMissing) continue;
      loaded.file = path;
      break;
    }
  }
  SettingsProblems problems;
  // A cause that passes refuses the settings all the same, for now: what
  // the file would have asked for (TLS, a login) is not known.
  loaded.refusalPasses = read == platform::SettingsFileRead::kPassing;
  if (read == platform::SettingsFileRead::kUnusable || read == platform::SettingsFileRead::kPassing)
    problems.refusal = (configVariable && !configVariable->empty() ? "ZELMAIL_CONFIG " : "") + loaded.file +
                       ": " + why;
  else if (read == platform::SettingsFileRead::kRead)
    ParseSettings(text, loaded.settings, problems);
  // A login needs both; with one alone the mail would go without one.
  const SmtpSecurity& security = loaded.settings.security;
  // An OAuth token takes the password's place beside smtp_user.
  const bool signsInWithToken = loaded.settings.oauth.Any() && security.auth != AuthChoice::kPassword;
  if (problems.refusal.empty() && security.user.empty() != security.password.empty() &&
      !(signsInWithToken && security.password.empty()))
    problems.refusal = security.user.empty() ? "smtp_password is set without smtp_user"
                                             : "smtp_user is set without smtp_password";
  // A pin or a CA file asks for a checked TLS connection, which
  // smtp_security = none (the default) would never make.
  if (problems.refusal.empty() && security.mode == SmtpSecurity::Mode::kNone &&
      (!security.caFile.empty() || !security.fingerprint.empty()))
    problems.refusal = std::string(security.caFile.empty() ? "smtp_tls_fingerprint" : "smtp_ca_file") +
                       " is set but smtp_security is none: nothing would check the server";
  // A password that others can read is no secret any more; as msmtp and
  // ssh do, such a file is refused.
  const Settings& found = loaded.settings;
  const char* secret = !found.security.password.empty()   ? "smtp_password"
                       : !found.oauth.clientSecret.empty() ? "oauth_client_secret"
                       : !found.oauth.refreshToken.empty() ? "oauth_refresh_token"
                                                           : nullptr;
  if (problems.refusal.empty() && secret != nullptr && sharedRead)
    problems.refusal = std::string("holds ") + secret + " but group or others may read it (chmod 600 it)";
  if (!problems.refusal.empty()) {
    if (read == platform::SettingsFileRead::kRead) problems.refusal = loaded.file + ": " + problems.refusal;
    // No mail goes; what it would have gone with is not kept either.
    loaded.settings.security = SmtpSecurity{};
    loaded.settings.oauth = OAuthSettings{};
  }
  loaded.notes = std::move(problems.notes);
  loaded.refusal = std::move(problems.refusal);
  if (logVariable && !logVariable->empty()) {
    std::string problem;
    if (!ApplyLog(loaded.settings, Trim(*logVariable), problem))
      loaded.notes.push_back("ZELMAIL_LOG " + problem + "; ignored");
  }
  return loaded;
}

SmtpSecurity SessionSecurity(const Settings& settings) {
  SmtpSecurity security = settings.security;
  if (settings.oauth.Any()) security.tokens = std::make_shared<COAuthTokens>(settings.oauth);
  return security;
}

std::vector<std::string> SettingsSearchList(std::vector<std::string>& notes, const std::string& libraryPath) {
  const auto paths = platform::EnvironmentVariable("ZELMAIL_TEST_SETTINGS_PATHS");
  if (!paths) return platform::SettingsSearchList(notes, libraryPath);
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

LoadedSettings LoadSystemSettings(const std::string& libraryPath) {
  std::vector<std::string> skipped;
  const auto configVariable = platform::EnvironmentVariable("ZELMAIL_CONFIG");
  const std::vector<std::string> searchList = SettingsSearchList(skipped, libraryPath);
  LoadedSettings loaded = LoadSettings(configVariable, platform::EnvironmentVariable("ZELMAIL_LOG"), searchList);
  // A place left out matters only where the list was looked through.
  if (!configVariable || configVariable->empty())
    loaded.notes.insert(loaded.notes.begin(), skipped.begin(), skipped.end());
  loaded.outcomes = platform::EnvironmentVariable("ZELMAIL_OUTCOMES").value_or(std::string());
  return loaded;
}

}  // namespace zel
