// SPDX-License-Identifier: MIT
// The library's own OAuth 2.0 token source: a command the user names, or
// the refresh-token and client-credentials grants against an HTTPS token
// endpoint, with the token held until shortly before it expires and,
// optionally, kept in a private cache file across restarts. Made by the
// library object from the settings file; used by one thread at a time (the
// worker), as CTokenSource says.
//
// The cache is shared by every process whose settings name it, and a
// provider that rotates refresh tokens revokes the lot when one is spent
// twice. So a process that needs a new token takes the cache's named
// mutex, reads the file again and uses the token found there when it is
// still good; only otherwise does it ask the endpoint, and it writes the
// answer (with a rotated refresh token) before it lets the mutex go. A
// process never writes the file without having read it under the same
// hold, so a newer refresh token of another process is never overwritten
// with an older one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/named_mutex.h"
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

  bool Get(AccessToken& token, std::string& why, bool& temporary) override;
  void Refused(const std::string& token) override;

  // A token is used until this long before it expires.
  static constexpr std::int64_t kMarginSeconds = 60;
  // An endpoint's expires_in is taken within 1 s and this; one that gives
  // none we can read (absent, zero, negative, not a number) counts as
  // the hour providers give.
  static constexpr std::int64_t kLongestLifeSeconds = 24 * 60 * 60;
  static constexpr std::int64_t kUnstatedLifeSeconds = 60 * 60;
  // The longest wait for another process's hold of the cache's lock (one
  // request to the endpoint takes 30 s at most): past it, a holder that is
  // stopped or stuck fails the mail for now rather than hold it for ever.
  static constexpr int kCacheWaitSeconds = 60;
  // The command's bounds.
  static constexpr int kCommandSeconds = 30;
  static constexpr std::size_t kCommandOutputBytes = 64 * 1024;

 private:
  bool FromCommand(AccessToken& token, std::string& why, bool& temporary);
  bool FromEndpoint(AccessToken& token, std::string& why, bool& temporary);
  // Whether the token held is good beyond the margin.
  bool Fresh() const;
  // Bounds the next wait for cacheLock_ by kCacheWaitSeconds.
  void BoundNextWait();
  // Whether the hold of cacheLock_ just taken keeps other processes out
  // (a private lock, where the named one could not be had, counts).
  bool HoldExcludes() const;
  // Takes what the cache file holds, when it was written for these
  // settings: its access token unless it is `refused`, and its refresh
  // token when another process changed it. Under cacheLock_.
  bool LoadCache(std::string& why, std::string_view refused = {});
  // false with `why` when the file could not be written. Under cacheLock_.
  bool SaveCache(std::string& why);

  const OAuthSettings settings_;
  std::string accessToken_;
  std::int64_t expiresAt_ = 0;  // seconds since 1970, UTC
  std::string refreshToken_;    // the newest: a server that rotates it gives a new one with each token
  // The refresh token the cache file held when this process last read or
  // wrote it: one that differs there now is another process's newer one.
  std::string fileRefreshToken_;
  std::unique_ptr<platform::NamedMutex> cacheLock_;  // named for the cache's path; null without a cache
  std::unique_ptr<platform::CutOff> cacheWaitEnds_;  // the bound of the latest wait for it
};

// Whether `token` is an RFC 6750 b64token (letters, digits, "-._~+/",
// then "=" only at the end): anything else could break the SASL message
// it goes into.
bool IsBearerToken(std::string_view token);

}  // namespace zel
