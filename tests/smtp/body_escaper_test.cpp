#include "smtp/body_escaper.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "support/body_cases.h"
#include "support/plain_escape.h"

namespace zel {
namespace {

constexpr const char* kHeader = "Subject: s\r\n\r\n";

std::string AfterData(std::string body) {
  COutgoingMessage m;
  m.header = kHeader;
  m.body = std::move(body);
  return DataText(m);
}

// The exact bytes after DATA, header aside, for each body. No row may put a
// line holding only "." on the wire before the terminator.
TEST(BodyEscaper, BytesAfterData) {
  for (const test::BodyCase& r : test::BodyCases()) {
    SCOPED_TRACE(r.label);
    EXPECT_EQ(AfterData(r.body), kHeader + r.wire);
    COutgoingMessage m;
    m.body = r.body;
    EXPECT_EQ(EscapeBody(m) + std::string(kDataTerminator), r.wire);
    const std::string escaped = EscapeBody(m);
    EXPECT_EQ(escaped.find("\r\n.\r\n"), std::string::npos);
    EXPECT_NE(escaped.substr(0, 3), ".\r\n");
  }
}

// Every short body over the bytes that matter, and long random ones that
// cross the escaper's blocks, agree with the plain rules.
TEST(BodyEscaper, AgreesWithThePlainRules) {
  const char alphabet[] = {'a', '.', '\r', '\n'};
  for (int length = 0; length <= 7; ++length) {
    int combinations = 1;
    for (int i = 0; i < length; ++i) combinations *= 4;
    for (int code = 0; code < combinations; ++code) {
      std::string body;
      for (int i = 0, c = code; i < length; ++i, c /= 4) body += alphabet[c % 4];
      COutgoingMessage m;
      m.body = body;
      ASSERT_EQ(EscapeBody(m), test::PlainEscape(body)) << ::testing::PrintToString(body);
    }
  }
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::string body;
    const std::size_t size = random() % (3 * kEscapeChunkSize);
    const unsigned density = 1 + random() % 40;  // one special byte in `density`
    while (body.size() < size)
      body += random() % density == 0 ? alphabet[1 + random() % 3] : static_cast<char>('A' + random() % 26);
    COutgoingMessage m;
    m.body = body;
    ASSERT_EQ(EscapeBody(m), test::PlainEscape(body)) << "round " << round;
  }
}

// A body with every kind of line break, cut into pieces of varying size,
// gives the same bytes as in one piece, and every chunk is bounded.
TEST(BodyEscaper, StreamingInPiecesEqualsOneShot) {
  std::mt19937 random(12345);
  const char alphabet[] = {'a', 'b', '.', '.', '\r', '\n', 'x', ' '};
  std::string body;
  body.reserve(3 * kEscapeChunkSize);
  while (body.size() < 3 * kEscapeChunkSize) {
    if (random() % 50 == 0) body.append(static_cast<std::size_t>(random() % (2 * kEscapeChunkSize)), 'r');
    body.push_back(alphabet[random() % sizeof alphabet]);
  }
  COutgoingMessage m;
  m.header = kHeader;
  m.body = body;
  const std::string oneShot = DataText(m);

  for (std::size_t maxPiece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{1000},
                               kEscapeChunkSize + 1, body.size()}) {
    SCOPED_TRACE(maxPiece);
    std::string out;
    std::size_t chunks = 0;
    CBodyEscaper escaper([&](std::string_view chunk) {
      EXPECT_FALSE(chunk.empty());
      EXPECT_LE(chunk.size(), kEscapeChunkSize);
      out.append(chunk);
      ++chunks;
      return true;
    });
    EXPECT_TRUE(escaper.Raw(kHeader));
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = std::min<std::size_t>(1 + random() % maxPiece, body.size() - at);
      EXPECT_TRUE(escaper.Feed(std::string_view(body).substr(at, n)));
      at += n;
    }
    EXPECT_TRUE(escaper.Finish(true));
    EXPECT_EQ(out, oneShot);
    EXPECT_GE(chunks, oneShot.size() / kEscapeChunkSize);
  }

  // The one-shot streaming call hands out the same bytes in bounded chunks.
  std::string streamed;
  EXPECT_TRUE(StreamDataText(m, [&](std::string_view chunk) {
    EXPECT_LE(chunk.size(), kEscapeChunkSize);
    streamed.append(chunk);
    return true;
  }));
  EXPECT_EQ(streamed, oneShot);
}

TEST(BodyEscaper, SinkCanStopTheStream) {
  COutgoingMessage m;
  m.body = std::string(5 * kEscapeChunkSize, 'a');
  int calls = 0;
  EXPECT_FALSE(StreamDataText(m, [&](std::string_view) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace zel
