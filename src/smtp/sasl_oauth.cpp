// SPDX-License-Identifier: MIT
#include "smtp/sasl_oauth.h"

#include "smtp/base64.h"
#include "smtp/peer_json.h"

namespace zel {

std::string Xoauth2Message(std::string_view user, std::string_view token) {
  std::string message = "user=";
  message.append(user);
  // The literal is split because a hex escape takes in every hex digit that follows it: written in
  // one piece, the `a` of `auth` would belong to the escape.
  message += "\x01" "auth=Bearer ";
  message.append(token);
  message += "\x01\x01";
  return message;
}

std::string OAuthBearerMessage(std::string_view user, std::string_view host, unsigned port,
                               std::string_view token) {
  std::string message = "n,a=";
  // One pass over the name, so the '=' of an inserted escape is not escaped again: `a=b,c` becomes
  // `a=3Db=2Cc`.
  for (char c : user) {
    if (c == ',') message += "=2C";
    else if (c == '=') message += "=3D";
    else message.push_back(c);
  }
  message += ",\x01" "host=";
  message.append(host);
  message += "\x01" "port=" + std::to_string(port) + "\x01" "auth=Bearer ";
  message.append(token);
  message += "\x01\x01";
  return message;
}

std::string DescribeOAuthChallenge(std::string_view base64) {
  std::string json;
  if (!FromBase64(base64, json)) return {};
  nlohmann::json error;
  const PeerJson read = ReadPeerJson(json, error);
  if (read == PeerJson::kNotJson) return {};
  // A challenge past the bounds still ends the exchange as any does; the
  // log says why it is not described.
  if (read != PeerJson::kRead) return "not read: " + DescribePeerJson(read);
  std::string words;
  // The order here is the order of the words, whatever order the server used; other members are
  // ignored.
  for (const char* key : {"status", "schemes", "scope"}) {
    const auto found = error.find(key);
    if (found == error.end()) continue;
    const std::string word = PeerWord(*found, 80);
    // A null, a boolean, an array, an object or an empty string gives an empty word, and its key
    // is then left out too.
    if (word.empty()) continue;
    if (!words.empty()) words += ' ';
    words += std::string(key) + "=" + word;
  }
  return words;
}

}  // namespace zel
