// SPDX-License-Identifier: MIT
// A connection to a mail server that is plain TCP until StartTls() and TLS
// after it, with the same time-limited reads and writes either way, so the
// SMTP session does not care which it has. Owned and used by one thread at
// a time (the SMTP session on the worker thread).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "platform/stream_socket.h"

namespace zel::platform {

// What the server's certificate must satisfy. There is deliberately no way
// to switch checking off: without a pin the chain must lead to a trusted
// root and the certificate must name `serverName`.
struct TlsPolicy {
  std::string serverName;   // as the host gave it: a name or an IP address
  std::string caFile;       // PEM roots trusted instead of the system's; empty: the system's
  std::string fingerprint;  // SHA-256 of the certificate (hex, ":" allowed); set: it alone decides
};

// Why a handshake failed, as a log line can name it.
enum class TlsFailure {
  kNone,
  kNotTrusted,           // the chain leads to no trusted root
  kNotCa,                // a certificate in the chain signs others without being a CA
  kNameMismatch,         // the certificate is for another name or address
  kExpired,              // or not valid yet, or an issuer's is
  kWeakSignature,        // a signature in the chain by SHA-1 (or MD5)
  kWeakKey,              // a key in the chain, or the key exchange, below 112 bits of strength (RSA, DH: 2048)
  kFingerprintMismatch,  // pinned, and the certificate is another one
  kBadFingerprint,       // the pin given is not a SHA-256 fingerprint
  kNoCaFile,             // the CA file given cannot be read
  kProtocol,             // no common version (TLS 1.2 at least) or cipher, or a broken exchange
  kAborted,              // the server ended the handshake with an alert of its own
  kTimedOut,
  kClosed,               // the server hung up during the handshake
  kUnavailable,          // this build or system has no TLS
  kProcessEnding,        // the process is ending: OpenSSL may not be entered any more
};
// A short text for `failure` ("certificate not trusted", ...).
const char* Describe(TlsFailure failure);

// The 32 bytes of a SHA-256 fingerprint written as 64 hex digits, in either
// case, with or without ":" between the bytes; false for anything else.
bool ParseSha256Fingerprint(std::string_view text, std::string* bytes);

// What a finished handshake showed, for an administrator's look
// (zelmail-send --probe): the cipher suite and the server certificate.
struct TlsPeer {
  std::string cipher;
  std::string subject;  // the certificate's subject and issuer names, as one line each
  std::string issuer;
  std::string expires;  // its notAfter, UTC: "2027-01-24 10:00:00Z"
  // The certificate's SHA-256 fingerprint as smtp_tls_fingerprint takes
  // it: 32 bytes in upper-case hex pairs between ":".
  std::string sha256;
};

// The 32 bytes of a SHA-256 digest written as TlsPeer::sha256 is.
std::string FingerprintText(std::string_view digest);

// One side of a TLS session that works on bytes only: it never touches the
// socket, TlsConnection carries its bytes. Each system has one backend
// (OpenSSL on Linux, Schannel on Windows).
class TlsEngine {
 public:
  enum class Status { kDone, kNeedInput, kFailed };
  virtual ~TlsEngine() = default;
  // Takes all of `input` (bytes from the server; what is not whole yet is
  // kept) and appends to `*output` what must go to the server.
  virtual Status Handshake(std::string_view input, std::string* output) = 0;
  // After the handshake: `plain` sealed into records for the server.
  virtual bool Seal(std::string_view plain, std::string* output) = 0;
  // After the handshake: takes all of `input` and appends what it opens to
  // `*plain`; `*output` gets what the session itself must answer. false
  // when the records are broken or the server ended the session.
  virtual bool Open(std::string_view input, std::string* plain, std::string* output) = 0;
  virtual TlsFailure Failure() const = 0;
  virtual std::string Version() const = 0;  // "TLSv1.3" after the handshake
  virtual TlsPeer Peer() const = 0;          // after the handshake
};
// The system's engine for `policy`; null where there is none.
std::unique_ptr<TlsEngine> MakeTlsEngine(const TlsPolicy& policy);

class TlsConnection {
 public:
  using Clock = StreamSocket::Clock;
  using IoResult = StreamSocket::IoResult;

  TlsConnection() = default;
  // Every wait, the handshake's too, also ends once `cutOff` (which must
  // outlive the connection; may be null) has passed.
  explicit TlsConnection(const CutOff* cutOff) : socket_(cutOff) {}

  StreamSocket::ConnectResult Connect(const std::string& host, unsigned port, std::chrono::milliseconds limit) {
    Close();
    return socket_.Connect(host, port, limit);
  }
  const std::string& ConnectFailure() const { return socket_.ConnectFailure(); }
  const std::string& PeerAddress() const { return socket_.PeerAddress(); }
  // Runs the handshake on the connected socket, all of it by `deadline`.
  // On failure the connection is closed; Peer() still tells what the
  // server showed of itself (a certificate not trusted, say).
  TlsFailure StartTls(const TlsPolicy& policy, Clock::time_point deadline);

  // As StreamSocket's, through TLS once StartTls() has succeeded.
  IoResult Send(const char* data, std::size_t size, std::chrono::milliseconds limit);
  IoResult Receive(char* buffer, std::size_t capacity, std::size_t* received, Clock::time_point deadline);

  // As StreamSocket's, and through TLS also: plain text opened but not yet
  // handed over (a Receive gives at most its capacity), or no Receive since
  // the handshake (the server's last flight may have carried records after
  // its end).
  bool MayHoldUnread() const {
    return socket_.MayHoldUnread() || (tls_ != nullptr && (freshSession_ || openedAt_ < opened_.size()));
  }

  bool IsOpen() const { return socket_.IsOpen(); }
  bool Secure() const { return tls_ != nullptr; }
  std::string Version() const { return tls_ ? tls_->Version() : std::string(); }
  TlsPeer Peer() const { return tls_ ? tls_->Peer() : failedPeer_; }
  void Close();

 private:
  IoResult SendRaw(const std::string& bytes, Clock::time_point deadline);

  StreamSocket socket_;
  std::unique_ptr<TlsEngine> tls_;  // set by a handshake that succeeded
  TlsPeer failedPeer_;              // what a handshake that failed saw
  std::string opened_;              // plain bytes opened but not yet received by the caller
  std::size_t openedAt_ = 0;
  bool freshSession_ = false;  // no Receive since the handshake
};

}  // namespace zel::platform
