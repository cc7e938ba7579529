#include "smtp/body_escaper.h"

#include <cstring>

namespace zel {

namespace {

// Position of the first `c` in [from, size) of `data`, or `size`.
std::size_t FindFrom(const char* data, std::size_t size, std::size_t from, char c) {
  if (from >= size) return size;
  const void* hit = std::memchr(data + from, c, size - from);
  return hit != nullptr ? static_cast<std::size_t>(static_cast<const char*>(hit) - data) : size;
}

}  // namespace

CBodyEscaper::CBodyEscaper(ChunkSink sink) : sink_(std::move(sink)) { buffer_.reserve(kEscapeChunkSize); }

void CBodyEscaper::Flush() {
  if (stopped_ || buffer_.empty()) return;
  if (!sink_(std::string_view(buffer_))) stopped_ = true;
  buffer_.clear();
}

void CBodyEscaper::Put(const char* data, std::size_t size) {
  while (size > 0 && !stopped_) {
    if (buffer_.empty() && size >= kEscapeChunkSize) {
      // A long run goes out straight from the input, uncopied.
      if (!sink_(std::string_view(data, kEscapeChunkSize))) stopped_ = true;
      data += kEscapeChunkSize;
      size -= kEscapeChunkSize;
      continue;
    }
    const std::size_t room = kEscapeChunkSize - buffer_.size();
    const std::size_t n = size < room ? size : room;
    buffer_.append(data, n);
    data += n;
    size -= n;
    if (buffer_.size() == kEscapeChunkSize) Flush();
  }
}

bool CBodyEscaper::Raw(std::string_view bytes) {
  Put(bytes.data(), bytes.size());
  return !stopped_;
}

bool CBodyEscaper::Feed(std::string_view piece) {
  const char* in = piece.data();
  const std::size_t n = piece.size();
  if (n == 0 || stopped_) return !stopped_;
  anyInput_ = true;

  std::size_t i = 0;
  if (pendingCr_) {
    pendingCr_ = false;
    if (in[0] == '\n') i = 1;  // the LF of a CRLF cut between pieces: CRLF is out already
  }
  // Next CR and next LF at or after i; each memchr scans a stretch once.
  std::size_t nextCr = FindFrom(in, n, i, '\r');
  std::size_t nextLf = FindFrom(in, n, i, '\n');
  while (i < n && !stopped_) {
    if (atLineStart_) {
      atLineStart_ = false;
      if (in[i] == '.') Put(".", 1);  // dot-stuffing: the line keeps its own "." after this one
    }
    const std::size_t brk = nextCr < nextLf ? nextCr : nextLf;
    if (brk == n) {  // the piece ends inside a line
      Put(in + i, n - i);
      i = n;
      break;
    }
    if (in[brk] == '\r' && brk + 1 < n && in[brk + 1] == '\n') {
      Put(in + i, brk + 2 - i);  // CRLF stays as it is, with its line
      i = brk + 2;
    } else {
      Put(in + i, brk - i);
      Put("\r\n", 2);  // a bare LF or CR becomes CRLF
      if (in[brk] == '\r' && brk + 1 == n) pendingCr_ = true;
      i = brk + 1;
    }
    atLineStart_ = true;
    if (nextCr < i) nextCr = FindFrom(in, n, i, '\r');
    if (nextLf < i) nextLf = FindFrom(in, n, i, '\n');
  }
  return !stopped_;
}

bool CBodyEscaper::Finish(bool withTerminator) {
  // The FinishBody rule: the body ends in CRLF, an empty one is "\r\n".
  if (!anyInput_ || !atLineStart_) Put("\r\n", 2);
  anyInput_ = true;
  atLineStart_ = true;
  pendingCr_ = false;
  if (withTerminator) Put(kDataTerminator.data(), kDataTerminator.size());
  Flush();
  return !stopped_;
}

bool EscapeBody(std::string_view body, const ChunkSink& sink) {
  CBodyEscaper escaper(sink);
  escaper.Feed(body);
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
  EscapeBody(message.body, AppendTo(out));
  return out;
}

bool StreamDataText(const COutgoingMessage& message, const ChunkSink& sink) {
  CBodyEscaper escaper(sink);
  escaper.Raw(message.header);
  escaper.Feed(message.body);
  return escaper.Finish(true);
}

std::string DataText(const COutgoingMessage& message) {
  std::string out;
  out.reserve(message.header.size() + message.body.size() + message.body.size() / 64 + 8);
  StreamDataText(message, AppendTo(out));
  return out;
}

}  // namespace zel
