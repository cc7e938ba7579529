// SPDX-License-Identifier: MIT
// The library's own OAuth 2.0 token source: a command the user names, or
// the refresh-token and client-credentials grants against an HTTPS token
// endpoint, with the token held until shortly before it expires and,
// optionally, kept in a private cache file across restarts. Made by the
// library object from the settings file; used by one thread at a time (the
// worker), as CTokenSource says.
#pragma once

#include <cstdint>
#include <string>

#include "smtp/token_source.h"

namespace zel {

// The oauth_* keys of the settings file. The secrets (clientSecret,
// refreshToken) are never logged.
struct OAuthSettings {
  std::string tokenCommand;  // run for each token; its first line of output is the token
  std::string tokenUrl;      // https:// only
  std::string clientId;
  std::string clientSecret;
  std::string scope;
  std::string refreshToken;  // the refresh-token grant; without it, client credentials
  std::string tokenCache;    // a file keeping the tokens across restarts
  std::string caFile;        // PEM roots for the endpoint instead of the system's

  // Whether any token source is set (the command is tried first).
  bool Any() const { return !tokenCommand.empty() || !tokenUrl.empty(); }
};

class COAuthTokens final : public CTokenSource {
 public:
  explicit COAuthTokens(OAuthSettings settings);

  bool Get(AccessToken& token, std::string& why, bool& temporary, const platform::CutOff* cutOff) override;
  void Refused(const std::string& token) override;

  // A token is used until this long before it expires.
  static constexpr std::int64_t kMarginSeconds = 60;
  // The command's bounds.
  static constexpr int kCommandSeconds = 30;
  static constexpr std::size_t kCommandOutputBytes = 64 * 1024;

 private:
  bool FromCommand(AccessToken& token, std::string& why, bool& temporary);
  bool FromEndpoint(AccessToken& token, std::string& why, bool& temporary);
  // The cache file's tokens, when it was written for these settings.
  bool LoadCache(std::string& why);
  // false with `why` when the file could not be written.
  bool SaveCache(std::string& why) const;

  const OAuthSettings settings_;
  std::string accessToken_;
  std::int64_t expiresAt_ = 0;  // seconds since 1970, UTC
  std::string refreshToken_;    // the newest: a server that rotates it gives a new one with each token
  bool cacheRead_ = false;
  const platform::CutOff* cutOff_ = nullptr;  // the one of the Get in progress
};

}  // namespace zel
