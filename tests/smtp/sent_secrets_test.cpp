// SPDX-License-Identifier: MIT
// Replies after a login, as a session keeps them: the server's codes
// always, its words only where they repeat nothing of what was sent.
#include <gtest/gtest.h>

#include <string>

#include "smtp/sent_secrets.h"

namespace zel {
namespace {

constexpr const char* kPassword = "s3cret pass";
constexpr const char* kPlain = "AGFubkBleGFtcGxlLm9yZwBzM2NyZXQgcGFzcw==";  // "\0ann@example.org\0s3cret pass"
constexpr const char* kHeldBack = " (the rest of the reply repeats what was sent, not shown)\r\n";

struct Case {
  const char* name;
  std::string reply;
  std::string kept;  // "" when the reply is kept as it came
};

const Case kCases[] = {
    {"Plain refusal", "535 5.7.8 Authentication credentials invalid\r\n", ""},
    {"Echoed PLAIN line", std::string("535 5.7.8 AUTH PLAIN ") + kPlain + " rejected\r\n",
     std::string("535 5.7.8") + kHeldBack},
    {"Echo cut short", "535 5.7.8 AUTH PLAIN AGFubkBl... rejected\r\n", std::string("535 5.7.8") + kHeldBack},
    {"Password as set, other case", "535 5.7.8 password S3CRET given\r\n", std::string("535 5.7.8") + kHeldBack},
    {"Echo on a later line", std::string("535-5.7.8 No\r\n535 5.7.8 you sent ") + kPlain + "\r\n",
     std::string("535 5.7.8") + kHeldBack},
    {"No enhanced code", std::string("535 ") + kPlain + "\r\n", std::string("535") + kHeldBack},
    {"No code at all", std::string("what is ") + kPlain + "\r\n", "(the reply repeats what was sent, not shown)\r\n"},
    {"Three bytes of the password", "535 5.7.8 s3c\r\n", ""},
    // The server's codes are its own even where a secret shares digits.
    {"Codes alone", "454 4.7.0 later\r\n", ""},
};

TEST(SentSecrets, ReplyKeptOnlyWhereItRepeatsNothingSent) {
  CSentSecrets secrets;
  secrets.Add(kPassword);
  secrets.Add(kPlain);
  for (const Case& c : kCases) {
    const SmtpReply reply{std::atoi(c.reply.c_str()), c.reply};
    const SmtpReply kept = secrets.Kept(reply);
    EXPECT_EQ(kept.code, reply.code) << c.name;
    EXPECT_EQ(kept.text, c.kept.empty() ? c.reply : c.kept) << c.name;
  }
}

TEST(SentSecrets, ShortSecretCountsOnlyWhole) {
  CSentSecrets secrets;
  secrets.Add("pw");
  EXPECT_TRUE(secrets.Echoes("bad PW"));
  EXPECT_FALSE(secrets.Echoes("bad p w"));
  // Before any login there is nothing to hold back.
  const SmtpReply reply{535, "535 5.7.8 AUTH PLAIN AGFubkBl rejected\r\n"};
  EXPECT_EQ(CSentSecrets().Kept(reply).text, reply.text);
}

// A token is 30-odd random bytes: 4 of them in a row match a server's own
// words now and then, and repeating up to 7 gives nothing away.
TEST(SentSecrets, IssuedTokenCountsFromEightBytes) {
  CSentSecrets secrets;
  secrets.AddIssued("tok-Xq7wordZ9kLp2Vt8rNcYb3HsMa6Ue");
  EXPECT_FALSE(secrets.Echoes("535 5.7.8 Username and Password not accepted"));
  EXPECT_FALSE(secrets.Echoes("535 5.7.8 token tok-Xq7 unknown"));
  EXPECT_TRUE(secrets.Echoes("535 5.7.8 token TOK-XQ7WORD unknown"));
  // Beside it, a password still counts from 4.
  secrets.Add("s3cret pass");
  EXPECT_TRUE(secrets.Echoes("535 5.7.8 cret"));
  CSentSecrets shortToken;
  shortToken.AddIssued("abc123");
  EXPECT_TRUE(shortToken.Echoes("bad ABC123"));
  EXPECT_FALSE(shortToken.Echoes("bad abc12"));
}

}  // namespace
}  // namespace zel
