// SPDX-License-Identifier: MIT
// The reply reader fed whole and byte by byte: both must cut the same
// replies, and what follows a reply must stay for the next one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/reply_reader.h"

namespace zel {
namespace {

struct Case {
  const char* name;
  std::string input;
  std::vector<int> codes;  // of the whole replies in `input`, in order
  std::size_t left;        // bytes of an unfinished reply after them
};

const Case kCases[] = {
    {"OneLine", "220 mx.example ESMTP\r\n", {220}, 0},
    {"MultiLine", "250-mx.example\r\n250-SIZE 1000\r\n250 HELP\r\n", {250}, 0},
    {"CodeOnly", "250\r\n", {250}, 0},
    {"CodeOnlyContinuation", "250-\r\n250\r\n", {250}, 0},
    {"BareLineFeeds", "250-a\n250 b\n354 go\n", {250, 354}, 0},
    {"Coalesced", "250 a\r\n250 b\r\n354 go\r\n", {250, 250, 354}, 0},
    {"PartOfNext", "250 a\r\n221-bye\r\n221 b", {250}, 14},
    {"LineWithoutEnd", "220 ready", {}, 9},
    {"OneDigit", "2\r\n", {2}, 0},  // read as "%d" reads the first three characters
    {"LongCode", "2500 ok\r\n", {250}, 0},
    {"NoNumber", "hello\r\n250 ok\r\n", {0, 250}, 0},
    {"BlankLine", "\r\n250 ok\r\n", {0, 250}, 0},
    {"CrInsideLine", "250 a\rb\r\n", {250}, 0},
};

std::vector<int> Codes(CReplyReader& reader, std::vector<std::string>* texts) {
  std::vector<int> codes;
  SmtpReply reply;
  while (reader.Next(&reply) == CReplyReader::Status::Complete) {
    codes.push_back(reply.code);
    texts->push_back(reply.text);
  }
  return codes;
}

class ReplyReaderCases : public ::testing::TestWithParam<Case> {};

TEST_P(ReplyReaderCases, WholeAndByteByByte) {
  const Case& c = GetParam();
  CReplyReader whole;
  whole.Append(c.input);
  std::vector<std::string> wholeTexts;
  EXPECT_EQ(Codes(whole, &wholeTexts), c.codes);
  EXPECT_EQ(whole.Buffered(), c.left);

  CReplyReader dripped;
  std::vector<int> codes;
  std::vector<std::string> texts;
  for (char byte : c.input) {
    dripped.Append(std::string(1, byte));
    // HasWhole says what Next will find, at every byte.
    const bool whole = dripped.HasWhole();
    const std::vector<int> found = Codes(dripped, &texts);
    EXPECT_EQ(whole, !found.empty());
    EXPECT_FALSE(dripped.HasWhole());
    for (int code : found) codes.push_back(code);
  }
  EXPECT_EQ(codes, c.codes);
  EXPECT_EQ(texts, wholeTexts);
  EXPECT_EQ(dripped.Buffered(), c.left);
  std::string joined;
  for (const auto& t : texts) joined += t;
  EXPECT_EQ(joined, c.input.substr(0, c.input.size() - c.left)) << "every byte in exactly one reply";
}

INSTANTIATE_TEST_SUITE_P(Replies, ReplyReaderCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReplyReader, BoundsOneReplyNotTheStream) {
  const std::size_t max = CReplyReader::kMaxReplySize;
  // The longest reply allowed, then one byte too long, split into lines.
  const std::string line = "250-" + std::string(94, 'x') + "\r\n";  // 100 bytes
  std::string longest;
  while (longest.size() + line.size() < max) longest += line;
  longest += "250 " + std::string(max - longest.size() - 6, 'y') + "\r\n";
  ASSERT_EQ(longest.size(), max);

  CReplyReader reader;
  SmtpReply reply;
  for (int i = 0; i < 3; ++i) reader.Append(longest);  // many replies in a row are fine
  for (int i = 0; i < 3; ++i) EXPECT_EQ(reader.Next(&reply), CReplyReader::Status::Complete);
  EXPECT_EQ(reply.text, longest);

  CReplyReader tooLong;
  tooLong.Append(line + longest);
  EXPECT_EQ(tooLong.Next(&reply), CReplyReader::Status::TooLong);

  // A line that never ends fails once it could no longer fit.
  CReplyReader endless;
  endless.Append(std::string(max - 1, 'z'));
  EXPECT_EQ(endless.Next(&reply), CReplyReader::Status::NeedMore);
  endless.Append("z");
  EXPECT_EQ(endless.Next(&reply), CReplyReader::Status::TooLong);
}

// The enhanced status code goes into the log and the spool as `dsn=`: only
// a well-formed one of the reply's own class counts.
TEST(ReplyReader, EnhancedStatusCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"451 4.7.1 try again later\r\n", "4.7.1"},
      {"550-5.1.1 no such user\r\n550 5.1.1 really\r\n", "5.1.1"},
      {"250 2.0.0 Ok: queued\r\n", "2.0.0"},
      {"552 5.3.4\r\n", "5.3.4"},
      {"421 4.3.2", "4.3.2"},
      {"554 5.123.456 long parts\r\n", "5.123.456"},
      {"550 4.1.1 class of another reply\r\n", ""},
      {"550 5.1 two parts\r\n", ""},
      {"550 5.1.1234 detail too long\r\n", ""},
      {"550 5.1.1x glued to a word\r\n", ""},
      {"550 no code here\r\n", ""},
      {"550 3.1.1 no such class\r\n", ""},
      {"hello\r\n", ""},
      {"", ""},
  };
  for (const auto& [reply, dsn] : cases) EXPECT_EQ(EnhancedStatusCode(reply), dsn) << reply;
}

}  // namespace
}  // namespace zel
