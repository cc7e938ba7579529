// SPDX-License-Identifier: MIT
// The client's messages of the two OAuth 2.0 AUTH mechanisms, XOAUTH2
// (Google's and Microsoft's) and OAUTHBEARER (RFC 7628), before Base64,
// and what a server's error challenge says. Plain functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace zel {

// "user=" user ^A "auth=Bearer " token ^A ^A
std::string Xoauth2Message(std::string_view user, std::string_view token);

// The GS2 header "n,a=user," (',' and '=' in the name escaped as RFC 5801
// asks), then host, port and "auth=Bearer token", each ended by ^A, and ^A.
std::string OAuthBearerMessage(std::string_view user, std::string_view host, unsigned port,
                               std::string_view token);

// What the client answers an error challenge with, before Base64: XOAUTH2
// wants an empty line, OAUTHBEARER a single ^A (RFC 7628, 3.2.3).
inline constexpr std::string_view kXoauth2ErrorAnswer = "";
inline constexpr std::string_view kOAuthBearerErrorAnswer = "\x01";

// The JSON of an error challenge (the Base64 text after "334 ") as log
// words: "status=401 schemes=bearer scope=..."; empty when it is not such
// JSON, "not read: ..." when it is past the bounds of peer_json.h. The
// values are the server's, cut short.
std::string DescribeOAuthChallenge(std::string_view base64);

}  // namespace zel
