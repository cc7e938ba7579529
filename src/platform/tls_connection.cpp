// SPDX-License-Identifier: MIT

#include "platform/tls_connection.h"

#include <algorithm>
#include <cstring>

namespace zel::platform {
namespace {

using Clock = TlsConnection::Clock;
using IoResult = TlsConnection::IoResult;

// Carries an engine's TLS bytes over the socket and turns certificate fingerprints and failures
// into text and back. StartTls alternates the engine's handshake steps with socket reads and
// stores the engine in tls_ only on success, so Send and Receive use a null tls_ to mean plain
// TCP. Receive keeps opened text in opened_, with openedAt_ marking how much the caller has had.
// Time left is rounded up to whole milliseconds, so 0.3 ms still counts as 1.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? left : std::chrono::milliseconds(0);
}

}  // namespace

const char* Describe(TlsFailure failure) {
  switch (failure) {
    case TlsFailure::kNone: return "no failure";
    case TlsFailure::kNotTrusted: return "certificate not trusted";
    case TlsFailure::kNotCa: return "certificate chain has an issuer that is not a CA";
    case TlsFailure::kNameMismatch: return "certificate name mismatch";
    case TlsFailure::kExpired: return "certificate expired or not yet valid";
    case TlsFailure::kWeakSignature: return "certificate signed with SHA-1 or weaker";
    case TlsFailure::kWeakKey: return "key too short (RSA or DH below 2048 bits)";
    case TlsFailure::kFingerprintMismatch: return "certificate fingerprint mismatch";
    case TlsFailure::kBadFingerprint: return "the pin is not a SHA-256 fingerprint";
    case TlsFailure::kNoCaFile: return "the CA file cannot be read";
    case TlsFailure::kProtocol: return "TLS protocol failure";
    case TlsFailure::kAborted: return "server aborted the TLS handshake";
    case TlsFailure::kTimedOut: return "TLS handshake timed out";
    case TlsFailure::kClosed: return "server closed the connection during the TLS handshake";
    case TlsFailure::kUnavailable: return "TLS is not available";
    case TlsFailure::kProcessEnding: return "the process is ending";
  }
  // Reached only by a value outside the enumerators, each of which returns above.
  return "TLS failure";
}

bool ParseSha256Fingerprint(std::string_view text, std::string* bytes) {
  auto digit = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  int high = -1;
  for (const char c : text) {
    // A colon is skipped only between pairs; inside one it falls through to digit() and is
    // refused.
    if (c == ':' && high < 0) continue;
    const int d = digit(c);
    if (d < 0) return false;
    if (high < 0) {
      high = d;
    } else {
      // "A1" gives 10 * 16 + 1 = 161.
      out.push_back(static_cast<char>(high * 16 + d));
      high = -1;
    }
  }
  // A leftover half pair or any length but 32 bytes fails, and *bytes stays untouched.
  if (high >= 0 || out.size() != 32) return false;
  *bytes = std::move(out);
  return true;
}

// failedPeer_ is left alone, because StartTls fills it just before closing and Peer() reads it
// afterwards.
void TlsConnection::Close() {
  socket_.Close();
  tls_.reset();
  opened_.clear();
  openedAt_ = 0;
  freshSession_ = false;
}

IoResult TlsConnection::SendRaw(const std::string& bytes, Clock::time_point deadline) {
  // A step with nothing to send succeeds even past the deadline.
  if (bytes.empty()) return IoResult::Ok;
  const auto limit = Left(deadline);
  if (limit.count() == 0) return IoResult::TimedOut;
  return socket_.Send(bytes.data(), bytes.size(), limit);
}

std::string FingerprintText(std::string_view digest) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : digest) {
    if (!text.empty()) text += ':';
    // Without the unsigned cast, a byte such as 0xA1 could be negative where char is signed and
    // index before the table.
    text += kHex[static_cast<unsigned char>(c) >> 4];
    text += kHex[static_cast<unsigned char>(c) & 15];
  }
  return text;
}

TlsFailure TlsConnection::StartTls(const TlsPolicy& policy, Clock::time_point deadline) {
  // Forgets the certificate of an earlier attempt, which Peer() would otherwise still show.
  failedPeer_ = TlsPeer{};
  std::unique_ptr<TlsEngine> engine = MakeTlsEngine(policy);
  if (!engine) {
    Close();
    return TlsFailure::kUnavailable;
  }
  std::string input;
  for (;;) {
    std::string output;
    // The first round passes empty input, so the engine can produce its opening message before
    // anything is read.
    const TlsEngine::Status status = engine->Handshake(input, &output);
    input.clear();
    // A failed handshake may still carry the alert that tells the server why.
    const IoResult sent = SendRaw(output, deadline);
    if (status == TlsEngine::Status::kFailed) {
      failedPeer_ = engine->Peer();
      Close();
      return engine->Failure() == TlsFailure::kNone ? TlsFailure::kProtocol : engine->Failure();
    }
    if (sent != IoResult::Ok) {
      Close();
      return sent == IoResult::TimedOut ? TlsFailure::kTimedOut : TlsFailure::kClosed;
    }
    // Tested only after the send, since the last step may still have output the server needs.
    if (status == TlsEngine::Status::kDone) break;
    char buffer[16 * 1024];
    std::size_t received = 0;
    const IoResult got = socket_.Receive(buffer, sizeof buffer, &received, deadline);
    if (got != IoResult::Ok) {
      Close();
      return got == IoResult::TimedOut ? TlsFailure::kTimedOut : TlsFailure::kClosed;
    }
    input.assign(buffer, received);
  }
  tls_ = std::move(engine);
  freshSession_ = true;
  return TlsFailure::kNone;
}

IoResult TlsConnection::Send(const char* data, std::size_t size, std::chrono::milliseconds limit) {
  if (!tls_) return socket_.Send(data, size, limit);
  // Taken before sealing, so the time spent there counts against the limit.
  const auto deadline = Clock::now() + limit;
  std::string sealed;
  if (!tls_->Seal(std::string_view(data, size), &sealed)) return IoResult::Failed;
  return SendRaw(sealed, deadline);
}

IoResult TlsConnection::Receive(char* buffer, std::size_t capacity, std::size_t* received,
                                Clock::time_point deadline) {
  *received = 0;
  if (!tls_) return socket_.Receive(buffer, capacity, received, deadline);
  freshSession_ = false;
  // The engine may hold whole records already (they came with the end of
  // the handshake), so it is asked before the socket is.
  std::string input;
  // Runs only when all opened text has been handed over, and repeats when records yield no plain
  // text. The first pass gives the engine empty input; later ones give it what the socket
  // received.
  while (openedAt_ == opened_.size()) {
    opened_.clear();
    openedAt_ = 0;
    std::string answer;
    const bool open = tls_->Open(input, &opened_, &answer);
    const IoResult sent = SendRaw(answer, deadline);
    // Whatever was opened before a close still counts.
    if (!opened_.empty()) break;
    if (!open) return IoResult::Closed;
    if (sent != IoResult::Ok) return sent;
    char raw[16 * 1024];
    std::size_t got = 0;
    const IoResult result = socket_.Receive(raw, sizeof raw, &got, deadline);
    if (result != IoResult::Ok) return result;
    input.assign(raw, got);
  }
  // With 5000 bytes opened and a capacity of 4096, this call gives 4096 and the next the remaining
  // 904, without asking the engine or socket.
  const std::size_t n = std::min(capacity, opened_.size() - openedAt_);
  std::memcpy(buffer, opened_.data() + openedAt_, n);
  openedAt_ += n;
  *received = n;
  return IoResult::Ok;
}

}  // namespace zel::platform
