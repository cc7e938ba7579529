// SPDX-License-Identifier: MIT
// JSON from outside, one table per place that reads it: the bounds of
// peer_json.h, what a server's OAuth error challenge becomes in the log,
// and which tokens may go into a SASL message. The 24,000-level rows are
// the ones that overflowed the stack when a peer's value was dumped.
#include <gtest/gtest.h>

#include <string>

#include "smtp/base64.h"
#include "smtp/oauth_tokens.h"
#include "smtp/peer_json.h"
#include "smtp/sasl_oauth.h"

namespace zel {
namespace {

// Builds JSON text of chosen depth and size and checks three things: how the reader sorts it, what
// a base64 challenge turns into as log words, and which token characters pass. Nested repeats an
// opening piece, puts an inner value in the middle and closes as many times; DeepStatus wraps that
// in an object, and both depth tables use it. Each table is walked row by row, and a failure
// prints the row's name or token.
std::string Nested(std::size_t levels, const std::string& open, const std::string& inner, const std::string& close) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// `value` under "status", `levels` arrays deep (the whole text one more).
std::string DeepStatus(std::size_t levels) {
  // DeepStatus(2) gives {"status":[["401"]],"schemes":"bearer"}. The second key follows the
  // nesting, so the text is valid JSON at any depth and can be turned down only for a bound.
  return "{\"status\":" + Nested(levels, "[", "\"401\"", "]") + ",\"schemes\":\"bearer\"}";
}

struct JsonCase {
  const char* name;
  std::string text;
  PeerJson result;
};

TEST(PeerJson, DepthAndSizeBounded) {
  // Size is judged before depth, and depth before syntax. 10,000 objects take 6 bytes a level,
  // 60,001 in all, and fail on depth; 24,000 take 144,001 and fail on size, though they are too
  // deep as well. The unclosed arrays are reported as too deep, not as broken JSON.
  const JsonCase cases[] = {
      {"flat object", R"({"access_token":"a","expires_in":3600})", PeerJson::kRead},
      {"at the bound", DeepStatus(kMostJsonDepth - 1), PeerJson::kRead},
      {"one level more", DeepStatus(kMostJsonDepth), PeerJson::kTooDeep},
      {"24,000 arrays", Nested(24000, "[", "", "]"), PeerJson::kTooDeep},
      {"10,000 objects, as many as fit in the bound", Nested(10000, "{\"a\":", "1", "}"), PeerJson::kTooDeep},
      {"24,000 objects", Nested(24000, "{\"a\":", "1", "}"), PeerJson::kTooLarge},
      {"24,000 arrays under a key", DeepStatus(24000), PeerJson::kTooDeep},
      {"24,000 opened, never closed", std::string(24000, '['), PeerJson::kTooDeep},
      {"longer than the bound", "{\"a\":\"" + std::string(kMostJsonBytes, 'x') + "\"}", PeerJson::kTooLarge},
      {"an array, not an object", "[1,2]", PeerJson::kNotJson},
      {"not JSON", "<html>Sign in</html>", PeerJson::kNotJson},
      {"cut short", R"({"access_token":"a)", PeerJson::kNotJson},
      {"empty", "", PeerJson::kNotJson},
  };
  for (const JsonCase& c : cases) {
    // Fresh for each row, so an object left by an earlier row can't pass for this one's result.
    nlohmann::json out;
    EXPECT_EQ(ReadPeerJson(c.text, out), c.result) << c.name;
    // Only a successful read may leave an object behind; after any other result the caller must
    // not find one to use.
    EXPECT_EQ(out.is_object(), c.result == PeerJson::kRead) << c.name;
  }
}

TEST(PeerJson, ChallengeDescribedWithinBounds) {
  // The words hold plain values only: a nested one is dropped while its neighbours stay. A space
  // or quote becomes an underscore, so 4 "01 is logged as 4__01 and remains one word.
  const struct {
    const char* name;
    std::string json;
    std::string words;
  } cases[] = {
      {"Google's", R"({"status":"401","schemes":"bearer","scope":"https://mail.google.com/"})",
       "status=401 schemes=bearer scope=https://mail.google.com/"},
      {"a number", R"({"status":401})", "status=401"},
      {"a structure is not looked into", R"({"status":{"a":[1]},"schemes":["x"],"scope":"s"})", "scope=s"},
      {"spaces and quotes", R"({"status":"4 \"01"})", "status=4__01"},
      {"24,000 levels", DeepStatus(24000), "not read: JSON nested deeper than 16 levels"},
      {"not JSON", "Go away", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeOAuthChallenge(Base64(c.json)), c.words) << c.name;
  // Text that isn't base64 gives the same empty result as base64 of something that isn't JSON.
  EXPECT_EQ(DescribeOAuthChallenge("not base64!"), "");
}

TEST(PeerJson, BearerTokenCharacters) {
  // Equals signs count only as padding after at least one other character: "abc==" passes, "=="
  // and "ab=c" don't. The 0x01 row matters because SASL OAuth messages separate their fields with
  // that byte. Its literal is split since "\x01b" would be read as one hex escape.
  const struct {
    std::string token;
    bool good;
  } cases[] = {
      {"ya29.a0AfH6SM-_~+/xyz", true},  {"abc==", true},        {"eyJ0eXAi.eyJhdWQi.c2ln", true},
      {"", false},                      {"==", false},          {"ab=c", false},
      {std::string("a\x01" "b", 3), false}, {"a b", false},     {"a\r\nb", false},
      {"tok\"en", false},               {"t\xc3\xa9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBearerToken(c.token), c.good) << c.token;
}

}  // namespace
}  // namespace zel
