// SPDX-License-Identifier: MIT
#include "smtp/oauth_tokens.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/command_output.h"
#include "platform/cut_off.h"
#include "platform/https_post.h"
#include "platform/private_files.h"
#include "platform/secret_protection.h"
#include "smtp/peer_json.h"
#include "smtp/sent_secrets.h"

namespace zel {
namespace {

using nlohmann::json;

// Hands out OAuth access tokens from a configured command, from a token kept earlier, or from a
// POST to the token endpoint. With a command set, Get uses nothing else; otherwise it reads the
// cache file first, then tries the kept token, then the endpoint. New tokens and refusals go back
// to the file through SaveCache. A caller whose token was turned down must call Refused before the
// next Get, or it may receive the same token again. Nothing here locks the members, so calls on
// one object must not overlap.
std::int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// RFC 6749's form encoding: all but the unreserved characters as %XX.
std::string FormValue(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : value) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(c);
    } else {
      // A space becomes "%20" rather than "+", and "/" (0x2F) becomes "%2F".
      out += {'%', kHex[u >> 4], kHex[u & 15]};
    }
  }
  return out;
}

void AddField(std::string& form, const char* name, const std::string& value) {
  // An empty setting is left out whole, so a client without a secret sends no client_secret field
  // at all.
  if (value.empty()) return;
  if (!form.empty()) form += '&';
  form += name;
  form += '=' + FormValue(value);
}

// The first line of `text`, cut short, for the log.
std::string FirstLine(const std::string& text) {
  std::string line = text.substr(0, text.find_first_of("\r\n"));
  if (line.size() > 200) line.resize(200);
  return line;
}

// The endpoint's words for the log, unless they repeat any of what the
// request carried (an endpoint that quotes the request back quotes the
// secrets too).
std::string Unechoed(const CSentSecrets& sent, std::string words) {
  return sent.Echoes(words) ? std::string("(repeats what was sent, not shown)") : words;
}

// A missing key and a value that is not a string both read as empty, so callers need only one
// test.
std::string Text(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// expires_in within [1, kLongestLifeSeconds], whatever its form: a number
// of any size (some endpoints send a fraction) or the digits as a string.
// kUnstatedLifeSeconds for none that makes sense.
std::int64_t LifeSeconds(const json& object) {
  constexpr std::int64_t kLongest = COAuthTokens::kLongestLifeSeconds;
  const auto found = object.find("expires_in");
  if (found == object.end()) return COAuthTokens::kUnstatedLifeSeconds;
  double seconds = 0;
  if (found->is_number_unsigned()) {
    const std::uint64_t n = found->get<std::uint64_t>();
    if (n == 0) return COAuthTokens::kUnstatedLifeSeconds;
    return static_cast<std::int64_t>(std::min<std::uint64_t>(n, kLongest));
  }
  if (found->is_number()) {
    seconds = found->get<double>();
  } else if (found->is_string()) {
    const std::string& digits = found->get_ref<const std::string&>();
    if (digits.empty() || digits.size() > 32 ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      return COAuthTokens::kUnstatedLifeSeconds;
    seconds = std::strtod(digits.c_str(), nullptr);
  }
  // NaN fails both tests and counts as unstated.
  if (!(seconds >= 1)) return COAuthTokens::kUnstatedLifeSeconds;
  return seconds >= static_cast<double>(kLongest) ? kLongest : static_cast<std::int64_t>(seconds);
}

// The cache's expires_at, which no process of ours writes past now plus
// the longest life: anything else is stale.
std::int64_t CachedExpiry(const json& object) {
  const auto found = object.find("expires_at");
  // The parser gives a positive number as unsigned.
  if (found == object.end() || !found->is_number_unsigned()) return 0;
  const std::uint64_t at = found->get<std::uint64_t>();
  return at <= static_cast<std::uint64_t>(Now() + COAuthTokens::kLongestLifeSeconds) ? static_cast<std::int64_t>(at)
                                                                                      : 0;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// One name for every process whose settings name the same cache path.
std::string CacheLockName(std::string_view path) {
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  char name[48];
  std::snprintf(name, sizeof name, "zelmail-token-cache-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

// The folder and the name of a path, for the private-file checks.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.find_last_of("/\\");
  // "/token" gives the folder "/", which cutting at the slash would leave empty; "token" gives
  // ".".
  folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool IsBearerToken(std::string_view token) {
  std::size_t at = 0;
  while (at < token.size()) {
    const auto u = static_cast<unsigned char>(token[at]);
    if (!(std::isalnum(u) != 0 || u == '-' || u == '.' || u == '_' || u == '~' || u == '+' || u == '/')) break;
    ++at;
  }
  if (at == 0) return false;
  while (at < token.size() && token[at] == '=') ++at;
  return at == token.size();
}

COAuthTokens::COAuthTokens(OAuthSettings settings)
    : settings_(std::move(settings)), refreshToken_(settings_.refreshToken) {
  if (settings_.tokenCommand.empty() && !settings_.tokenCache.empty())
    cacheLock_ = std::make_unique<platform::NamedMutex>(CacheLockName(settings_.tokenCache));
}

bool COAuthTokens::Fresh() const { return !accessToken_.empty() && Now() + kMarginSeconds < expiresAt_; }

void COAuthTokens::BoundNextWait() {
  auto bound = std::make_unique<platform::CutOff>();
  bound->Set(platform::CutOff::Clock::now() + std::chrono::seconds(kCacheWaitSeconds));
  // A stopping mailer's cut-off ends the wait too, whenever it is set.
  cacheLock_->EndWaitsAt(bound.get(), cutOff_);
  cacheWaitEnds_ = std::move(bound);
}

bool COAuthTokens::HoldExcludes() const { return cacheLock_->HoldsSystemWide() || !cacheLock_->IsSystemWide(); }

bool COAuthTokens::Get(AccessToken& token, std::string& why, bool& temporary, const platform::CutOff* cutOff) {
  cutOff_ = cutOff;
  temporary = false;
  if (!settings_.tokenCommand.empty()) return FromCommand(token, why, temporary);
  if (Fresh()) {
    token = {accessToken_, "cached", {}};
    return true;
  }
  if (cacheLock_ == nullptr) return FromEndpoint(token, why, temporary);
  // Held until the new token, and a rotated refresh token, are written:
  // a process that waited here finds them and spends nothing.
  BoundNextWait();
  platform::NamedLock hold(*cacheLock_);
  if (!HoldExcludes()) {
    // Refreshing without the lock could spend a refresh token twice.
    why = "oauth_token_cache " + settings_.tokenCache +
          (cutOff_ != nullptr && cutOff_->Passed()
               ? std::string(": cut off by MAIL_Done while another process held its lock")
               : ": another process held its lock for " + std::to_string(kCacheWaitSeconds) + " s");
    temporary = true;
    return false;
  }
  if (!LoadCache(why)) return false;
  if (Fresh()) {
    token = {accessToken_, "cached", {}};
    return true;
  }
  return FromEndpoint(token, why, temporary);
}

void COAuthTokens::Refused(const std::string& token) {
  if (token != accessToken_) return;
  accessToken_.clear();
  expiresAt_ = 0;
  if (cacheLock_ == nullptr) return;
  BoundNextWait();
  platform::NamedLock hold(*cacheLock_);
  // The file is written only under the lock; the next token's hold mends it.
  if (!HoldExcludes()) return;
  std::string ignored;  // the next token's save says what is wrong with the file
  if (!LoadCache(ignored, token)) return;
  // Another process's newer token stays for everyone; only the refused one
  // goes from the file.
  if (accessToken_.empty()) SaveCache(ignored);
}

bool COAuthTokens::FromCommand(AccessToken& token, std::string& why, bool& temporary) {
  const platform::CommandOutput run = platform::RunCommand(
      settings_.tokenCommand, std::chrono::seconds(kCommandSeconds), kCommandOutputBytes, cutOff_);
  switch (run.status) {
    case platform::CommandOutput::Status::kNotStarted:
      why = "oauth_token_command could not run: " + FirstLine(run.err);
      return false;
    case platform::CommandOutput::Status::kTimedOut:
      why = "oauth_token_command ran longer than " + std::to_string(kCommandSeconds) + " s; killed";
      temporary = true;
      return false;
    case platform::CommandOutput::Status::kCutOff:
      why = "oauth_token_command cut off by MAIL_Done; killed";
      temporary = true;
      return false;
    case platform::CommandOutput::Status::kTooMuch:
      why = "oauth_token_command printed more than " + std::to_string(kCommandOutputBytes / 1024) +
            " KiB; killed";
      return false;
    case platform::CommandOutput::Status::kExited:
      break;
  }
  if (run.exitCode != 0) {
    why = "oauth_token_command exited with " + std::to_string(run.exitCode) +
          (run.err.empty() ? std::string() : ": " + FirstLine(run.err));
    return false;
  }
  std::string value = run.out.substr(0, run.out.find_first_of("\r\n"));
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
  if (value.empty()) {
    why = "oauth_token_command printed no token";
    return false;
  }
  if (!IsBearerToken(value)) {
    why = "oauth_token_command printed a token with a byte RFC 6750 does not allow in one";
    return false;
  }
  token = {std::move(value), "command", {}};
  return true;
}

bool COAuthTokens::FromEndpoint(AccessToken& token, std::string& why, bool& temporary) {
  const bool refresh = !refreshToken_.empty();
  platform::HttpsRequest request;
  request.url = settings_.tokenUrl;
  request.caFile = settings_.caFile;
  request.cutOff = cutOff_;
  AddField(request.form, "grant_type", refresh ? "refresh_token" : "client_credentials");
  if (refresh) AddField(request.form, "refresh_token", refreshToken_);
  AddField(request.form, "client_id", settings_.clientId);
  AddField(request.form, "client_secret", settings_.clientSecret);
  AddField(request.form, "scope", settings_.scope);
  // The secrets as set and as the form carried them. The form's other
  // words (grant_type, client_id, scope) are no secret, and the very words
  // an endpoint's error is made of ("invalid_grant", "invalid_scope").
  CSentSecrets sent;
  sent.Add(settings_.clientSecret);
  sent.Add(FormValue(settings_.clientSecret));
  for (const std::string_view issued : {std::string_view(settings_.refreshToken), std::string_view(refreshToken_)}) {
    sent.AddIssued(issued);
    sent.AddIssued(FormValue(issued));
  }
  const platform::HttpsResponse response = platform::HttpsPost(request);
  if (!response.answered) {
    why = "no answer from the token endpoint: " + response.error;
    temporary = !response.refusedServer;
    return false;
  }
  json reply;
  const PeerJson read = ReadPeerJson(response.body, reply);
  const std::string status = "token endpoint answered HTTP " + std::to_string(response.status);
  if (response.status != 200) {
    why = status;
    if (read == PeerJson::kRead) {
      const std::string error = Text(reply, "error"), description = Text(reply, "error_description");
      if (!error.empty()) why += ": " + Unechoed(sent, FirstLine(error));
      if (!description.empty()) why += ": " + Unechoed(sent, FirstLine(description));
    } else if (read != PeerJson::kNotJson) {
      why += ", " + DescribePeerJson(read);
    }
    // The server's own trouble, or too many requests: it may pass.
    temporary = response.status >= 500 || response.status == 429 || response.status == 408;
    return false;
  }
  if (read != PeerJson::kRead) {
    why = status + ", " + (read == PeerJson::kNotJson ? std::string("not JSON") : DescribePeerJson(read));
    return false;
  }
  const std::string access = Text(reply, "access_token");
  if (access.empty()) {
    why = status + " without an access_token";
    return false;
  }
  // RFC 6749 requires the type; XOAUTH2 and OAUTHBEARER carry bearer tokens only.
  const auto type = reply.find("token_type");
  if (type == reply.end() || !type->is_string() || !EqualsNoCase(type->get_ref<const std::string&>(), "Bearer")) {
    const std::string word = type == reply.end() ? std::string() : Unechoed(sent, PeerWord(*type, 40));
    why = status + (word.empty() ? std::string(" without a token_type") : " with token_type " + word) +
          ", not Bearer";
    return false;
  }
  if (!IsBearerToken(access)) {
    why = status + " with an access_token holding a byte RFC 6750 does not allow in one";
    return false;
  }
  accessToken_ = access;
  expiresAt_ = Now() + LifeSeconds(reply);
  // A server that rotates refresh tokens has just spent the old one.
  const std::string rotated = Text(reply, "refresh_token");
  if (refresh && !rotated.empty()) refreshToken_ = rotated;
  token = {accessToken_, refresh ? "refresh" : "client-credentials", {}};
  if (cacheLock_ != nullptr) {
    std::string problem;
    if (!SaveCache(problem)) token.note = "oauth_token_cache " + settings_.tokenCache + " not written: " + problem;
  }
  return true;
}

bool COAuthTokens::LoadCache(std::string& why, std::string_view refused) {
  std::string folder, name, text, problem;
  SplitPath(settings_.tokenCache, folder, name);
  bool missing = false;
  if (!platform::ReadPrivateFile(folder, name, kMostJsonBytes, text, problem, missing)) {
    if (missing) return true;
    // A cache that others could have written could hand us their token.
    why = "oauth_token_cache " + settings_.tokenCache + ": " + problem;
    return false;
  }
  // Where the system can seal secrets, the cache is only ever written
  // sealed: an open one there is not ours, and is not believed.
  if (platform::CanProtectSecrets()) {
    std::string opened;
    if (!platform::UnprotectSecret(text.substr(0, text.find_first_of("\r\n")), opened, problem)) return true;
    text = std::move(opened);
  }
  json cache;
  // Written for other settings (or unreadable): a fresh token replaces it.
  if (ReadPeerJson(text, cache) != PeerJson::kRead || Text(cache, "token_url") != settings_.tokenUrl ||
      Text(cache, "client_id") != settings_.clientId || Text(cache, "scope") != settings_.scope ||
      Text(cache, "configured_refresh_token") != settings_.refreshToken)
    return true;
  const std::string access = Text(cache, "access_token");
  if (!access.empty() && access != refused && IsBearerToken(access)) {
    accessToken_ = access;
    expiresAt_ = CachedExpiry(cache);
  }
  // Where our own last write failed, ours is the newer one.
  const std::string rotated = Text(cache, "refresh_token");
  if (!rotated.empty() && rotated != fileRefreshToken_) refreshToken_ = rotated;
  fileRefreshToken_ = rotated;
  return true;
}

bool COAuthTokens::SaveCache(std::string& why) {
  const json cache = {
      {"token_url", settings_.tokenUrl},
      {"client_id", settings_.clientId},
      {"scope", settings_.scope},
      {"configured_refresh_token", settings_.refreshToken},
      {"refresh_token", refreshToken_},
      {"access_token", accessToken_},
      {"expires_at", expiresAt_},
  };
  std::string text = cache.dump();
  if (platform::CanProtectSecrets()) {
    std::string sealed;
    if (!platform::ProtectSecret(text, sealed, why)) return false;
    text = std::move(sealed);
  }
  std::string folder, name;
  SplitPath(settings_.tokenCache, folder, name);
  if (!platform::ReplaceFileAtomically(folder, name, text + "\n", why)) return false;
  fileRefreshToken_ = refreshToken_;
  return true;
}

}  // namespace zel
