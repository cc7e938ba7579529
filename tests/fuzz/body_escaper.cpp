// SPDX-License-Identifier: MIT
// The body escaper for any body: fed whole or cut at random points it gives
// the same bytes; they are the body with every CRLF, bare LF and bare CR
// made one CRLF, a final CRLF, and one more "." in front of every line that
// begins with "."; no line on the wire holds only "." before the
// terminator; and every chunk is non-empty and at most kEscapeChunkSize.
// The same body quoted-printable, cut anywhere, is one text of printable
// ASCII in lines of at most 76 characters, none ending in a blank, that
// decodes to the body with CRLF line ends.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "smtp/body_escaper.h"
#include "smtp/quoted_printable.h"
#include "support/plain_escape.h"

namespace {

zel::ChunkSink Collect(std::string& out) {
  return [&out](std::string_view chunk) {
    FUZZ_CHECK(!chunk.empty() && chunk.size() <= zel::kEscapeChunkSize, "chunk size out of bounds");
    out.append(chunk);
    return true;
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body = zel::fuzz::Bytes(data, size);

  std::string whole;
  FUZZ_CHECK(zel::EscapeBody(body, Collect(whole)), "sink never stops, yet the escaper did");
  FUZZ_CHECK(whole == zel::test::PlainEscape(body), "escaped body differs from the plain rules");

  std::string cut;
  zel::CBodyEscaper escaper(Collect(cut), size % 3 == 0 ? zel::kEscapeChunkSize : size);
  for (std::string_view piece : zel::fuzz::RandomPieces(body)) escaper.Feed(piece);
  escaper.Finish(true);
  FUZZ_CHECK(cut == whole + std::string(zel::kDataTerminator), "cut input escapes differently");

  // On the wire: "\r\n.\r\n" only as the terminator, and no lone CR or LF.
  const std::string wire = "\r\n" + cut;
  FUZZ_CHECK(wire.find("\r\n.\r\n") == wire.size() - 5, "a lone \".\" line before the terminator");
  for (size_t i = 0; i < wire.size(); ++i) {
    if (wire[i] == '\r') FUZZ_CHECK(i + 1 < wire.size() && wire[i + 1] == '\n', "bare CR on the wire");
    if (wire[i] == '\n') FUZZ_CHECK(i > 0 && wire[i - 1] == '\r', "bare LF on the wire");
  }

  const std::string encoded = zel::EncodeQuotedPrintable(body);
  zel::CQuotedPrintableEncoder encoder;
  std::string pieces;
  for (std::string_view piece : zel::fuzz::RandomPieces(body)) encoder.Encode(piece, pieces);
  encoder.Finish(pieces);
  FUZZ_CHECK(pieces == encoded, "cut input encodes differently");
  std::string crlf;
  for (size_t i = 0; i < body.size(); ++i) {
    const bool lineBreak = body[i] == '\r' || body[i] == '\n';
    crlf += lineBreak ? std::string("\r\n") : std::string(1, body[i]);
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') ++i;
  }
  FUZZ_CHECK(zel::DecodeQuotedPrintable(encoded) == crlf, "quoted-printable does not decode back");
  for (size_t at = 0; at < encoded.size();) {
    size_t end = encoded.find("\r\n", at);
    if (end == std::string::npos) end = encoded.size();
    FUZZ_CHECK(end - at <= 76, "quoted-printable line over 76 characters");
    FUZZ_CHECK(end == at || (encoded[end - 1] != ' ' && encoded[end - 1] != '\t'), "a blank ends a line");
    for (size_t i = at; i < end; ++i)
      FUZZ_CHECK((encoded[i] >= 32 && encoded[i] < 127) || encoded[i] == '\t', "unprintable byte in quoted-printable");
    at = end + 2;
  }
  return 0;
}
