// SPDX-License-Identifier: MIT
// The text after DATA: the header, then the body made safe for the wire:
//  - every CRLF, bare LF and bare CR of the body becomes one CRLF;
//  - a body not ending in a line break gets CRLF (an empty body is "\r\n");
//  - every line beginning with "." gets one more "." (RFC 5321 4.5.2), so
//    no body can put a line holding only "." on the wire;
//  - the terminator after the body (which ends in CRLF) is ".\r\n" alone.
// One linear pass; output goes to a sink in chunks of at most
// kEscapeChunkSize bytes, so a large body is never copied whole. Whole
// chunks of the body that need no change are handed to the sink from the
// body's own memory; only the rest passes through the escaper's buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "smtp/outgoing_message.h"

namespace zel {

inline constexpr std::size_t kEscapeChunkSize = 64 * 1024;
inline constexpr std::string_view kDataTerminator = ".\r\n";

// Receives the next chunk (never empty, at most kEscapeChunkSize bytes,
// valid only during the call). Returns false to stop: nothing more is
// handed to it and the streaming function returns false.
using ChunkSink = std::function<bool(std::string_view chunk)>;

// Streaming escaper for a body that arrives in pieces of any size; the
// output does not depend on where the pieces are cut.
class CBodyEscaper {
 public:
  // `sizeHint`: how much output to expect at most; a small mail gets a
  // small buffer. Chunks never exceed kEscapeChunkSize. Without
  // `stuffDots` a line's leading "." goes as it is (BDAT's text, which
  // no line ends).
  explicit CBodyEscaper(ChunkSink sink, std::size_t sizeHint = kEscapeChunkSize, bool stuffDots = true);
  CBodyEscaper(const CBodyEscaper&) = delete;
  CBodyEscaper& operator=(const CBodyEscaper&) = delete;

  // Copies `bytes` to the output as they are (no escaping), e.g. the header.
  bool Raw(std::string_view bytes);
  // The next piece of the body.
  bool Feed(std::string_view piece);
  // Ends the body (its final CRLF), optionally writes kDataTerminator and
  // `after` it (the next mail's envelope, in the same chunk), and hands the
  // rest of the output to the sink. Call once.
  bool Finish(bool withTerminator, std::string_view after = {});

  bool stopped() const { return stopped_; }

 private:
  void Put(const char* data, std::size_t size);
  void Flush();
  // Escapes in[0, n) into the buffer; the output fits (at most 2n + 1 bytes).
  void EscapeBlock(const char* in, std::size_t n, bool lastOfPiece);

  ChunkSink sink_;
  std::size_t capacity_;            // of a chunk, at most kEscapeChunkSize
  std::unique_ptr<char[]> buffer_;  // capacity_ bytes and a slack for wide stores
  std::size_t used_ = 0;
  std::size_t consumedPastBlock_ = 0;  // an LF just after a block, taken with its CR
  bool stopped_ = false;
  bool anyInput_ = false;
  bool atLineStart_ = true;
  bool pendingCr_ = false;  // the last byte fed was CR: a leading LF of the next piece belongs to it
  bool stuffDots_;
};

// The escaped body (ending in CRLF, no terminator) to `sink`.
bool EscapeBody(std::string_view body, const ChunkSink& sink);
// The message's body as it goes: quoted-printable where the header says
// so (encoded piece by piece as it streams), then escaped, to `sink`.
bool EscapeBody(const COutgoingMessage& message, const ChunkSink& sink);
// The same as one string (tests, small mails).
std::string EscapeBody(const COutgoingMessage& message);

// Everything after DATA for a composed message: `header`, the escaped body,
// ".\r\n", to `sink` in bounded chunks. What the session sends. `after`
// goes in the chunk that ends with the terminator.
bool StreamDataText(const COutgoingMessage& message, const ChunkSink& sink, std::string_view after = {});
// The same as one string, for tests.
std::string DataText(const COutgoingMessage& message);

// The text that BDAT carries (RFC 3030): `header` and the body with its
// line ends and final CRLF as above, but no line's "." doubled and no
// terminator, since the chunk's size ends it. Its size in bytes, by a
// pass that holds nothing of it, and the text itself to `sink`.
std::uint64_t ChunkTextSize(const COutgoingMessage& message);
bool StreamChunkText(const COutgoingMessage& message, const ChunkSink& sink);

}  // namespace zel
