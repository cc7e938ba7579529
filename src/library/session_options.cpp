// SPDX-License-Identifier: MIT

#include "library/session_options.h"

#include "record/kept_record.h"

namespace zel {
namespace {

const char* AuthWord(AuthChoice choice) {
  switch (choice) {
    case AuthChoice::kAuto: return "auto";
    case AuthChoice::kPassword: return "password";
    case AuthChoice::kXoauth2: return "xoauth2";
    case AuthChoice::kOAuthBearer: return "oauthbearer";
  }
  return "auto";
}

}  // namespace

SmtpOptions SessionOptions(const Settings& settings) {
  return SmtpOptions{settings.heloName, settings.charset, SessionSecurity(settings), settings.reuse,
                     settings.chunking};
}

std::string SignInOf(const Settings& settings) {
  const OAuthSettings& oauth = settings.oauth;
  // The token source as the settings name it: the command, or the
  // endpoint and the client it asks for.
  const std::string tokenSource =
      oauth.Any() ? oauth.tokenCommand + "\n" + oauth.tokenUrl + "\n" + oauth.clientId + "\n" + oauth.scope : "";
  return SignInDigest(settings.security.user, AuthWord(settings.security.auth), tokenSource);
}

SpoolIdentity SpoolIdentityOf(const Settings& settings) {
  return SpoolIdentity{SecurityWord(settings.security.mode), SignInOf(settings)};
}

}  // namespace zel
