// SPDX-License-Identifier: MIT

#include "smtp/body_escaper.h"

#include <bit>
#include <cstdint>
#include <cstring>

#include "smtp/quoted_printable.h"

#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#include <emmintrin.h>
#define ZELMAIL_ESCAPE_SSE2 1
#endif

namespace zel {

namespace {

// The scan copies kStride bytes at a time, unconditionally, and then looks
// for CR or LF among them; the buffer's slack takes the overshoot. The
// mask has one flag per byte, the lowest flag for the first byte.
#if defined(ZELMAIL_ESCAPE_SSE2) && !defined(ZELMAIL_ESCAPE_PORTABLE)
constexpr std::size_t kStride = 16;
using Mask = unsigned;

inline void CopyStride(const char* in, char* out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(in)));
}
// The flags of the kStride bytes at `in` that are CR or LF.
inline Mask FindBreaks(const char* in) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i hits = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\n')),
                                    _mm_cmpeq_epi8(v, _mm_set1_epi8('\r')));
  return static_cast<Mask>(_mm_movemask_epi8(hits));
}
inline std::size_t FirstFlag(Mask mask) { return static_cast<std::size_t>(std::countr_zero(mask)); }
inline Mask ClearBelow(Mask mask, std::size_t byte) { return mask & (~Mask{0} << byte); }
#else
constexpr std::size_t kStride = 8;
using Mask = std::uint64_t;

inline void CopyStride(const char* in, char* out) { std::memcpy(out, in, 8); }
// The same with 8-byte words: the high bit of each byte that is zero after
// the xor, exactly (no carries between bytes).
inline Mask ZeroBytes(std::uint64_t x) {
  constexpr std::uint64_t low7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((x & low7) + low7) | x | low7);
}
inline Mask FindBreaks(const char* in) {
  std::uint64_t v;
  std::memcpy(&v, in, 8);
  if constexpr (std::endian::native != std::endian::little) {  // the first byte in the low bits
    std::uint64_t swapped = 0;
    for (int i = 0; i < 8; ++i) swapped |= ((v >> (8 * i)) & 0xFF) << (8 * (7 - i));
    v = swapped;
  }
  constexpr std::uint64_t ones = 0x0101010101010101ULL;
  return ZeroBytes(v ^ (ones * '\n')) | ZeroBytes(v ^ (ones * '\r'));
}
inline std::size_t FirstFlag(Mask mask) { return static_cast<std::size_t>(std::countr_zero(mask)) / 8; }
inline Mask ClearBelow(Mask mask, std::size_t byte) { return mask & (~Mask{0} << (byte * 8)); }
#endif

// Copies kStride bytes from `in` to `out`; the flags of those that are CR or
// LF. Looked for before the copy, so that one load of `in` serves both.
inline Mask CopyAndFindBreaks(const char* in, char* out) {
  const Mask breaks = FindBreaks(in);
  CopyStride(in, out);
  return breaks;
}

// How many of the `n` bytes at `in` go out exactly as they are: it stops
// before the first bare LF, bare CR, a CR that ends the piece (its LF may
// open the next), or, with `stuffDots`, a "." that begins a line
// (`atLineStart` says whether `in` does). Reads without copying.
std::size_t UnchangedRun(const char* in, std::size_t n, bool atLineStart, bool stuffDots) {
  if (n == 0 || (stuffDots && atLineStart && in[0] == '.')) return 0;
  // A break at `k`: true when it is a CRLF that needs no change and is not
  // followed by a line to dot-stuff, the run going on after it.
  const auto cleanBreak = [in, n, stuffDots](std::size_t k) {
    return in[k] == '\r' && k + 1 < n && in[k + 1] == '\n' && (!stuffDots || k + 2 >= n || in[k + 2] != '.');
  };
  const auto stopAt = [in, n](std::size_t k) {  // where a break that is not clean stops the run
    return in[k] == '\r' && k + 1 < n && in[k + 1] == '\n' ? k + 2 : k;
  };
  std::size_t i = 0;
  while (n - i >= kStride) {
    Mask mask = FindBreaks(in + i);
    std::size_t next = i + kStride;
    while (mask != 0) {
      const std::size_t k = i + FirstFlag(mask);
      if (!cleanBreak(k)) return stopAt(k);
      if (k + 2 >= next) {  // the CRLF reaches the next window: go on after it
        next = k + 2;
        break;
      }
      mask = ClearBelow(mask, k + 2 - i);
    }
    i = next;
  }
  while (i < n) {
    if (in[i] != '\r' && in[i] != '\n') {
      ++i;
      continue;
    }
    if (!cleanBreak(i)) return stopAt(i);
    i += 2;
  }
  return n;
}

constexpr std::size_t kSlack = 64;  // > kStride
// A block is escaped into the buffer only while this much room is left.
constexpr std::size_t kMinRoom = 256;
constexpr std::size_t kMinCapacity = 4 * kMinRoom;

}  // namespace

CBodyEscaper::CBodyEscaper(ChunkSink sink, std::size_t sizeHint, bool stuffDots)
    : sink_(std::move(sink)),
      capacity_(sizeHint < kMinCapacity ? kMinCapacity : sizeHint > kEscapeChunkSize ? kEscapeChunkSize : sizeHint),
      buffer_(new char[capacity_ + kSlack]),
      stuffDots_(stuffDots) {}

void CBodyEscaper::Flush() {
  if (stopped_ || used_ == 0) return;
  if (!sink_(std::string_view(buffer_.get(), used_))) stopped_ = true;
  used_ = 0;
}

void CBodyEscaper::Put(const char* data, std::size_t size) {
  while (size > 0 && !stopped_) {
    const std::size_t room = capacity_ - used_;
    const std::size_t n = size < room ? size : room;
    std::memcpy(buffer_.get() + used_, data, n);
    used_ += n;
    data += n;
    size -= n;
    if (used_ == capacity_) Flush();
  }
}

bool CBodyEscaper::Raw(std::string_view bytes) {
  Put(bytes.data(), bytes.size());
  return !stopped_;
}

// Every input byte gives at most two output bytes ("\n" -> "\r\n", "." at a
// line start -> ".."), so 2n bytes of room suffice; wide stores stay within
// them too, as they happen only with kStride input bytes left.
void CBodyEscaper::EscapeBlock(const char* in, std::size_t n, bool lastOfPiece) {
  const char* p = in;
  const char* const end = in + n;
  char* o = buffer_.get() + used_;
  bool atLineStart = atLineStart_;
  if (atLineStart && p < end) {
    atLineStart = false;
    if (stuffDots_ && *p == '.') *o++ = '.';  // dot-stuffing; the line's own "." follows
  }
  // Writes CRLF for the line break at `br` (CRLF, bare LF and bare CR
  // alike), moves p past it, and dot-stuffs the next line. false when the
  // block ends there.
  const auto lineBreak = [&](const char* br) {
    const char c = *br;
    o[0] = '\r';
    o[1] = '\n';
    o += 2;
    p = br + 1;
    if (c == '\r') {
      if (p < end) {
        if (*p == '\n') ++p;
      } else if (lastOfPiece) {
        pendingCr_ = true;  // its LF, if any, opens the next piece
      } else if (*p == '\n') {
        ++p;  // the piece goes on past the block: its LF is readable
      }
    }
    if (p >= end) {
      atLineStart = true;
      return false;
    }
    if (stuffDots_ && *p == '.') *o++ = '.';
    return true;
  };
  while (p < end) {
    if (static_cast<std::size_t>(end - p) >= kStride) {
      const char* const window = p;
      Mask mask = CopyAndFindBreaks(window, o);
      if (mask == 0) {
        p += kStride;
        o += kStride;
        continue;
      }
      std::size_t k = FirstFlag(mask);
      o += k;  // the bytes before the break are in place
      if (!lineBreak(window + k)) break;
      // The other breaks of this window come from the mask, so that dense
      // line breaks do not wait for a new scan each.
      for (;;) {
        const std::size_t offset = static_cast<std::size_t>(p - window);
        if (offset >= kStride) break;
        mask = ClearBelow(mask, offset);
        if (mask == 0) break;
        k = FirstFlag(mask);
        const std::size_t run = k - offset;
        if (static_cast<std::size_t>(end - p) >= kStride) {
          CopyStride(p, o);
        } else {
          std::memcpy(o, p, run);
        }
        o += run;
        if (!lineBreak(window + k)) goto done;
      }
      continue;
    }
    // Fewer than kStride bytes left: byte by byte.
    if (*p != '\n' && *p != '\r') {
      *o++ = *p++;
      continue;
    }
    if (!lineBreak(p)) break;
  }
done:
  used_ = static_cast<std::size_t>(o - buffer_.get());
  atLineStart_ = atLineStart;
  consumedPastBlock_ = p > end ? static_cast<std::size_t>(p - end) : 0;
}

bool CBodyEscaper::Feed(std::string_view piece) {
  const char* in = piece.data();
  std::size_t n = piece.size();
  if (n == 0 || stopped_) return !stopped_;
  anyInput_ = true;
  if (pendingCr_) {
    pendingCr_ = false;
    if (in[0] == '\n') {  // the LF of a CRLF cut between pieces: CRLF is out already
      ++in;
      --n;
    }
  }
  while (n > 0 && !stopped_) {
    // What needs no change goes out as it is: a run that fills the room
    // left in the chunk completes it, and the whole chunks after it are
    // handed to the sink from the body's own memory, uncopied.
    const std::size_t room = capacity_ - used_;
    const std::size_t run = UnchangedRun(in, n < room ? n : room, atLineStart_, stuffDots_);
    if (run > 0) {
      if (used_ == 0 && run == capacity_) {
        if (!sink_(std::string_view(in, run))) stopped_ = true;
      } else {
        Put(in, run);
      }
      atLineStart_ = in[run - 1] == '\n';
      in += run;
      n -= run;
      continue;
    }
    if (capacity_ - used_ < kMinRoom) Flush();
    const std::size_t fits = (capacity_ - used_ - 1) / 2;
    const std::size_t block = n < fits ? n : fits;
    EscapeBlock(in, block, block == n);
    const std::size_t consumed = block + consumedPastBlock_;
    in += consumed;
    n -= consumed;
  }
  return !stopped_;
}

bool CBodyEscaper::Finish(bool withTerminator, std::string_view after) {
  // The FinishBody rule: the body ends in CRLF, an empty one is "\r\n".
  if (!anyInput_ || !atLineStart_) Put("\r\n", 2);
  anyInput_ = true;
  atLineStart_ = true;
  pendingCr_ = false;
  if (withTerminator) Put(kDataTerminator.data(), kDataTerminator.size());
  if (!after.empty()) Put(after.data(), after.size());
  Flush();
  return !stopped_;
}

namespace {

// What the output can grow to: each body byte gives at most two.
std::size_t OutputBound(std::size_t header, std::size_t body) { return header + 2 * body + 8; }

}  // namespace

bool EscapeBody(std::string_view body, const ChunkSink& sink) {
  CBodyEscaper escaper(sink, OutputBound(0, body.size()));
  escaper.Feed(body);
  return escaper.Finish(false);
}

namespace {

// Hands `message`'s body to `escaper`: as it is, or quoted-printable in
// pieces, so that a large body is never copied whole and each piece of the
// wire text goes out (and a stop is seen) as soon as it is made.
void FeedBody(const COutgoingMessage& message, CBodyEscaper& escaper) {
  if (!message.quotedPrintable) {
    escaper.Feed(message.body);
    return;
  }
  constexpr std::size_t kPiece = 16 * 1024;  // encodes to at most about a chunk
  CQuotedPrintableEncoder encoder;
  std::string encoded;
  const std::string_view body = message.body;
  for (std::size_t at = 0; at < body.size() && !escaper.stopped(); at += kPiece) {
    encoded.clear();
    encoder.Encode(body.substr(at, kPiece), encoded);
    escaper.Feed(encoded);
  }
  encoded.clear();
  encoder.Finish(encoded);
  escaper.Feed(encoded);
}

// What the body grows to on the wire, as the escaper's size hint.
std::size_t BodyBound(const COutgoingMessage& message) {
  return message.quotedPrintable ? 3 * message.body.size() + message.body.size() / 24 : message.body.size();
}

}  // namespace

bool EscapeBody(const COutgoingMessage& message, const ChunkSink& sink) {
  CBodyEscaper escaper(sink, OutputBound(0, BodyBound(message)));
  FeedBody(message, escaper);
  return escaper.Finish(false);
}

namespace {

ChunkSink AppendTo(std::string& out) {
  return [&out](std::string_view chunk) {
    out.append(chunk);
    return true;
  };
}

}  // namespace

std::string EscapeBody(const COutgoingMessage& message) {
  std::string out;
  out.reserve(message.body.size() + message.body.size() / 64 + 8);
  EscapeBody(message, AppendTo(out));
  return out;
}

bool StreamDataText(const COutgoingMessage& message, const ChunkSink& sink, std::string_view after) {
  CBodyEscaper escaper(sink, OutputBound(message.header.size(), BodyBound(message)) + after.size());
  escaper.Raw(message.header);
  FeedBody(message, escaper);
  return escaper.Finish(true, after);
}

std::uint64_t ChunkTextSize(const COutgoingMessage& message) {
  std::uint64_t size = message.header.size();
  CBodyEscaper escaper(
      [&size](std::string_view chunk) {
        size += chunk.size();
        return true;
      },
      BodyBound(message) + 8, false);
  FeedBody(message, escaper);
  escaper.Finish(false);
  return size;
}

bool StreamChunkText(const COutgoingMessage& message, const ChunkSink& sink) {
  CBodyEscaper escaper(sink, OutputBound(message.header.size(), BodyBound(message)), false);
  escaper.Raw(message.header);
  FeedBody(message, escaper);
  return escaper.Finish(false);
}

std::string DataText(const COutgoingMessage& message) {
  std::string out;
  out.reserve(message.header.size() + message.body.size() + message.body.size() / 64 + 8);
  StreamDataText(message, AppendTo(out));
  return out;
}

}  // namespace zel
