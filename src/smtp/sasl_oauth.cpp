// SPDX-License-Identifier: MIT
#include "smtp/sasl_oauth.h"

#include <nlohmann/json.hpp>

#include "smtp/base64.h"

namespace zel {
namespace {

// A value of the server's for the log: one short word of printable text.
std::string LogWord(const nlohmann::json& value) {
  // A string is taken without its JSON quotes; other values are written as JSON text, so the
  // number 401 becomes "401".
  std::string text = value.is_string() ? value.get<std::string>() : value.dump();
  std::string word;
  for (char c : text) {
    if (word.size() >= 80) break;
    const unsigned char u = static_cast<unsigned char>(c);
    // Spaces, control characters, quotes, backslashes and 8-bit bytes become "_", so a value stays
    // one word on one log line: "a b" gives "a_b".
    word.push_back(u > 0x20 && u < 0x7f && c != '"' && c != '\\' ? c : '_');
  }
  return word;
}

}  // namespace

std::string Xoauth2Message(std::string_view user, std::string_view token) {
  std::string message = "user=";
  message.append(user);
  // The literal is split because a hex escape takes every hex digit that follows, and would
  // swallow the "a" of "auth".
  message += "\x01" "auth=Bearer ";
  message.append(token);
  message += "\x01\x01";
  return message;
}

std::string OAuthBearerMessage(std::string_view user, std::string_view host, unsigned port,
                               std::string_view token) {
  std::string message = "n,a=";
  for (char c : user) {
    // "=" has to be escaped as well as ",", since it introduces the escapes: "a,b=c" becomes
    // "a=2Cb=3Dc".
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
  // With exceptions turned off, malformed JSON yields a discarded value, which the object test
  // below rejects.
  const nlohmann::json error = nlohmann::json::parse(json, nullptr, false);
  if (!error.is_object()) return {};
  std::string words;
  // The order is fixed here whatever the server's was, and other keys are ignored.
  for (const char* key : {"status", "schemes", "scope"}) {
    const auto found = error.find(key);
    if (found == error.end()) continue;
    if (!words.empty()) words += ' ';
    words += std::string(key) + "=" + LogWord(*found);
  }
  return words;
}

}  // namespace zel
