// SPDX-License-Identifier: MIT

#include "smtp/body_escaper.h"
#include "smtp/quoted_printable.h"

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

// A body the header declares quoted-printable streams encoded: in pieces
// cut anywhere (a CRLF, a blank before a break, a run of plain bytes split
// between them) it is the same text, lines of at most 76 characters that
// decode to the body with CRLF line ends.
TEST(QuotedPrintable, StreamingInPiecesEqualsOneShotAndDecodesBack) {
  std::mt19937 random(2047);
  const char alphabet[] = {'a', 'b', '.', '=', '\r', '\n', ' ', '\t', '\xe4', '\xff', '\0', 'x'};
  std::string body;
  while (body.size() < 3 * kEscapeChunkSize) {
    if (random() % 40 == 0) body.append(static_cast<std::size_t>(random() % 5000), 'L');
    body.push_back(alphabet[random() % sizeof alphabet]);
  }
  body += " \t";  // white space ending the body
  const std::string oneShot = EncodeQuotedPrintable(body);
  for (std::size_t maxPiece : {std::size_t{1}, std::size_t{2}, std::size_t{77}, body.size()}) {
    SCOPED_TRACE(maxPiece);
    CQuotedPrintableEncoder encoder;
    std::string out;
    for (std::size_t at = 0; at < body.size();) {
      const std::size_t n = std::min<std::size_t>(1 + random() % maxPiece, body.size() - at);
      encoder.Encode(std::string_view(body).substr(at, n), out);
      at += n;
    }
    encoder.Finish(out);
    EXPECT_EQ(out, oneShot);
  }
  std::size_t longest = 0;
  for (std::size_t at = 0, next; at < oneShot.size(); at = next + 2) {
    next = std::min(oneShot.find("\r\n", at), oneShot.size());
    longest = std::max(longest, next - at);
    if (next > at) {
      EXPECT_TRUE(oneShot[next - 1] != ' ' && oneShot[next - 1] != '\t') << "a blank ends a line";
    }
  }
  EXPECT_LE(longest, 76u);
  std::string crlf;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' || body[i] == '\n') {
      crlf += "\r\n";
      if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
    } else {
      crlf += body[i];
    }
  }
  EXPECT_TRUE(DecodeQuotedPrintable(oneShot) == crlf);

  COutgoingMessage m;
  m.header = kHeader;
  m.body = body;
  m.quotedPrintable = true;
  EXPECT_EQ(DataText(m), kHeader + test::PlainEscape(oneShot) + ".\r\n");
}

// A line too long for the wire (more than 998 bytes between breaks, CR and
// LF each counting as one) sends the body quoted-printable: the plain rule
// against bodies whose runs sit at that bound, cut by each kind of break,
// wherever it falls, and against random bodies.
TEST(QuotedPrintable, OverlongLineFoundWhereverItStands) {
  const auto plain = [](std::string_view body) {
    std::size_t run = 0;
    for (const char c : body) {
      run = c == '\r' || c == '\n' ? 0 : run + 1;
      if (run > kLongestLine) return true;
    }
    return false;
  };
  const char* const breaks[] = {"", "\n", "\r", "\r\n", "\n\r"};
  for (const char* before : breaks)
    for (const char* between : breaks)
      for (const char* after : breaks)
        for (std::size_t first = kLongestLine - 3; first <= kLongestLine + 3; ++first)
          for (const std::size_t second : {std::size_t{0}, std::size_t{500}, kLongestLine, kLongestLine + 1}) {
            const std::string body = before + std::string(first, 'x') + between + std::string(second, 'y') + after;
            ASSERT_EQ(HasOverlongLine(body), plain(body)) << first << " " << second;
          }
  std::mt19937 random(34);
  for (int i = 0; i < 2000; ++i) {
    std::string body(random() % 4000, 'x');
    for (std::size_t k = 0; !body.empty() && k < random() % 12; ++k) body[random() % body.size()] = "\r\n"[random() % 2];
    ASSERT_EQ(HasOverlongLine(body), plain(body)) << i;
  }
}

// Runs of the body that need no change reach the sink as whole chunks
// straight from the body's memory; only the rest is copied. The bytes are
// the plain rules' either way.
TEST(BodyEscaper, UnchangedRunsAreNotCopied) {
  const std::string crlfLine = std::string(78, 'x') + "\r\n";
  const auto lines = [](const std::string& line, std::size_t size) {
    std::string body;
    while (body.size() < size) body += line;
    return body;
  };
  std::string dotted = lines(crlfLine, 2 * 1024 * 1024);
  for (std::size_t at = 100000; at < dotted.size(); at += 300007) {
    at = dotted.find("\r\n", at) + 2;
    dotted.insert(at, 1, '.');
  }
  struct Case {
    const char* label;
    std::string body;
    double leastUncopied;  // fraction of the body handed over from its own memory
    double mostUncopied;
  };
  const Case cases[] = {
      {"CRLF lines", lines(crlfLine, 2 * 1024 * 1024), 0.9, 1.0},
      {"CRLF lines, a dotted line every 300 KB", dotted, 0.5, 1.0},
      {"one line, no break", std::string(1024 * 1024 + 5, 'y'), 0.9, 1.0},
      {"LF lines", lines(std::string(78, 'x') + "\n", 1024 * 1024), 0.0, 0.0},
      {"CRLF lines shorter than a chunk", lines(crlfLine, kEscapeChunkSize / 2), 0.0, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    COutgoingMessage m;
    m.header = kHeader;
    m.body = c.body;
    const char* const begin = m.body.data();
    const char* const end = begin + m.body.size();
    std::string out;
    std::size_t uncopied = 0;
    EXPECT_TRUE(StreamDataText(m, [&](std::string_view chunk) {
      EXPECT_FALSE(chunk.empty());
      EXPECT_LE(chunk.size(), kEscapeChunkSize);
      if (chunk.data() >= begin && chunk.data() < end) uncopied += chunk.size();
      out.append(chunk);
      return true;
    }));
    EXPECT_EQ(out, kHeader + test::PlainEscape(c.body) + std::string(kDataTerminator));
    const double fraction = static_cast<double>(uncopied) / static_cast<double>(c.body.size());
    EXPECT_GE(fraction, c.leastUncopied);
    EXPECT_LE(fraction, c.mostUncopied);
  }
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
