// SPDX-License-Identifier: MIT
#include "smtp/oauth_tokens.h"

#include <cctype>
#include <chrono>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "platform/command_output.h"
#include "platform/https_post.h"
#include "platform/private_files.h"
#include "platform/secret_protection.h"

namespace zel {
namespace {

using nlohmann::json;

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
      out += {'%', kHex[u >> 4], kHex[u & 15]};
    }
  }
  return out;
}

void AddField(std::string& form, const char* name, const std::string& value) {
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

std::string Text(const json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// expires_in is a number of seconds; some servers send it as a string.
std::int64_t Seconds(const json& object, const char* key) {
  const auto found = object.find(key);
  if (found == object.end()) return 0;
  if (found->is_number_integer()) return found->get<std::int64_t>();
  if (found->is_string()) return std::strtoll(found->get<std::string>().c_str(), nullptr, 10);
  return 0;
}

// The folder and the name of a path, for the private-file checks.
void SplitPath(const std::string& path, std::string& folder, std::string& name) {
  const std::size_t slash = path.find_last_of("/\\");
  folder = slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
  name = slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

COAuthTokens::COAuthTokens(OAuthSettings settings)
    : settings_(std::move(settings)), refreshToken_(settings_.refreshToken) {}

bool COAuthTokens::Get(AccessToken& token, std::string& why, bool& temporary, const platform::CutOff* cutOff) {
  cutOff_ = cutOff;
  temporary = false;
  if (!settings_.tokenCommand.empty()) return FromCommand(token, why, temporary);
  if (!cacheRead_ && !settings_.tokenCache.empty()) {
    if (!LoadCache(why)) return false;
  }
  cacheRead_ = true;
  if (!accessToken_.empty() && Now() + kMarginSeconds < expiresAt_) {
    token = {accessToken_, "cached", {}};
    return true;
  }
  return FromEndpoint(token, why, temporary);
}

void COAuthTokens::Refused(const std::string& token) {
  if (token != accessToken_) return;
  accessToken_.clear();
  expiresAt_ = 0;
  std::string ignored;  // the next token's save says what is wrong with the file
  if (!settings_.tokenCache.empty()) SaveCache(ignored);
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
  const platform::HttpsResponse response = platform::HttpsPost(request);
  if (!response.answered) {
    why = "no answer from the token endpoint: " + response.error;
    temporary = !response.refusedServer;
    return false;
  }
  const json reply = json::parse(response.body, nullptr, false);
  const std::string status = "token endpoint answered HTTP " + std::to_string(response.status);
  if (response.status != 200) {
    why = status;
    if (reply.is_object()) {
      const std::string error = Text(reply, "error"), description = Text(reply, "error_description");
      if (!error.empty()) why += ": " + FirstLine(error);
      if (!description.empty()) why += ": " + FirstLine(description);
    }
    // The server's own trouble, or too many requests: it may pass.
    temporary = response.status >= 500 || response.status == 429 || response.status == 408;
    return false;
  }
  if (!reply.is_object()) {
    why = status + ", not JSON";
    return false;
  }
  const std::string access = Text(reply, "access_token");
  if (access.empty()) {
    why = status + " without an access_token";
    return false;
  }
  accessToken_ = access;
  expiresAt_ = Now() + Seconds(reply, "expires_in");
  // A server that rotates refresh tokens has just spent the old one.
  const std::string rotated = Text(reply, "refresh_token");
  if (refresh && !rotated.empty()) refreshToken_ = rotated;
  token = {accessToken_, refresh ? "refresh" : "client-credentials", {}};
  if (!settings_.tokenCache.empty()) {
    std::string problem;
    if (!SaveCache(problem)) token.note = "oauth_token_cache " + settings_.tokenCache + " not written: " + problem;
  }
  return true;
}

bool COAuthTokens::LoadCache(std::string& why) {
  std::string folder, name, text, problem;
  SplitPath(settings_.tokenCache, folder, name);
  bool missing = false;
  if (!platform::ReadPrivateFile(folder, name, 64 * 1024, text, problem, missing)) {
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
  const json cache = json::parse(text, nullptr, false);
  // Written for other settings (or unreadable): a fresh token replaces it.
  if (!cache.is_object() || Text(cache, "token_url") != settings_.tokenUrl ||
      Text(cache, "client_id") != settings_.clientId || Text(cache, "scope") != settings_.scope ||
      Text(cache, "configured_refresh_token") != settings_.refreshToken)
    return true;
  accessToken_ = Text(cache, "access_token");
  expiresAt_ = Seconds(cache, "expires_at");
  if (!Text(cache, "refresh_token").empty()) refreshToken_ = Text(cache, "refresh_token");
  return true;
}

bool COAuthTokens::SaveCache(std::string& why) const {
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
  return platform::ReplaceFileAtomically(folder, name, text + "\n", why);
}

}  // namespace zel
