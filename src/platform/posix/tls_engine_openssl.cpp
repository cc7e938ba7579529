// SPDX-License-Identifier: MIT
// The TLS engine on OpenSSL 3, over memory BIOs: OpenSSL sees bytes only,
// and the connection's own socket keeps every time limit.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/tls_connection.h"

namespace zel::platform {
namespace {

constexpr int kSecurityLevel = 2;
constexpr int kLeastKeyBits = 112;  // level 2's strength: RSA and DH of 2048 bits, EC of 224

// A host may end its process while the worker is in a TLS step: exit()
// runs the exit handlers while the worker goes on. OpenSSL's own handler
// frees its global state, under the worker. So at load the library tells
// OpenSSL to register none (a host that initialised OpenSSL before has
// registered it already; a later initialisation by anyone registers none).
// For that host every step of ours runs through this gate, and the exit
// handler of ours below, registered after OpenSSL's and so run before it,
// closes the gate for good: a worker in a step finishes it, and one that
// comes to the gate again waits there until the process is gone. Every
// step is CPU work on memory buffers, so the wait at exit is short.
constinit std::mutex exitGate;
// Set by the one thread that runs the module's exit-time destructors, one
// after the other: the gate is closed once, by whichever comes first.
constinit bool exitGateClosed = false;

void CloseExitGate() {
  if (exitGateClosed) return;
  exitGate.lock();  // never opened again: the process or the module is ending
  exitGateClosed = true;
}

// A static object rather than atexit(): its destructor is registered for
// this module, so an unload runs it with the module, and no handler is
// left to call into code that an unload took away (an atexit() that a
// sanitizer's runtime answers is the process's, not the module's).
struct ExitGateCloser {
  ExitGateCloser() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }
  ~ExitGateCloser() { CloseExitGate(); }
  ExitGateCloser(const ExitGateCloser&) = delete;
  ExitGateCloser& operator=(const ExitGateCloser&) = delete;
};
ExitGateCloser exitGateCloser;

// One TLS step, held inside the gate.
class GatedStep {
 public:
  GatedStep() { exitGate.lock(); }
  ~GatedStep() { exitGate.unlock(); }
  GatedStep(const GatedStep&) = delete;
  GatedStep& operator=(const GatedStep&) = delete;
};

// The SSL_CTX of the last trust setting, kept between sessions: making one
// (its algorithms fetched, the roots read and parsed) costs OpenSSL 3 more
// CPU than the rest of a session's TLS. A CA file that changed on disk
// gets a new one. Everything here is trivially destructible, so a worker
// still running at process exit never meets a destroyed cache; the closer
// below frees the context at exit or unload, before OpenSSL's own cleanup.
struct ContextCache {
  std::mutex mutex;
  SSL_CTX* context = nullptr;
  char caFile[PATH_MAX] = {};  // "" for the system's roots
  struct timespec modified = {};
  off_t size = -1;
  bool closed = false;
};
constinit ContextCache cache;

// The last session that passed its checks, offered for resumption by the
// next connection with the same server name, trust setting and pin, and
// the same context (the roots it was checked against, unchanged). Only a
// server that holds the session's secret can resume it; the pin is checked
// again on every connection. Trivially destructible, as the cache above.
struct SessionCache {
  std::mutex mutex;
  SSL_SESSION* session = nullptr;
  SSL_CTX* context = nullptr;  // not a reference: compared only
  char key[2 * PATH_MAX] = {};
  bool closed = false;
};
constinit SessionCache sessions;

struct CacheCloser {
  // Where OpenSSL registered its cleanup, it did so when it started; this
  // object is made after that, so its destructor runs first.
  CacheCloser() { OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr); }
  ~CacheCloser() {
    // The worker may be in a step that uses the kept session or context:
    // it finishes that step first, and takes no other.
    CloseExitGate();
    {
      std::lock_guard<std::mutex> lock(sessions.mutex);
      SSL_SESSION_free(sessions.session);
      sessions.session = nullptr;
      sessions.closed = true;
    }
    std::lock_guard<std::mutex> lock(cache.mutex);
    SSL_CTX_free(cache.context);
    cache.context = nullptr;
    cache.closed = true;
  }
};

// Offers the kept session to `ssl` when it was made under `key` and `context`.
void OfferKeptSession(SSL* ssl, SSL_CTX* context, const std::string& key) {
  std::lock_guard<std::mutex> lock(sessions.mutex);
  if (sessions.session != nullptr && sessions.context == context && key == sessions.key)
    SSL_set_session(ssl, sessions.session);
}

// Keeps the session of `ssl`, whose handshake passed every check, for the
// next connection under `key`.
void KeepSession(SSL* ssl, SSL_CTX* context, const std::string& key) {
  if (key.size() >= sizeof sessions.key) return;
  // A copy: freeing a connection that was not shut down marks its own
  // session as not to be resumed.
  SSL_SESSION* session = SSL_get0_session(ssl) != nullptr ? SSL_SESSION_dup(SSL_get0_session(ssl)) : nullptr;
  if (session == nullptr) return;
  std::lock_guard<std::mutex> lock(sessions.mutex);
  if (sessions.closed || SSL_SESSION_is_resumable(session) != 1) {
    SSL_SESSION_free(session);
    return;
  }
  SSL_SESSION_free(sessions.session);
  sessions.session = session;
  sessions.context = context;
  std::memcpy(sessions.key, key.c_str(), key.size() + 1);
}

SSL_CTX* NewContext(const std::string& caFile, TlsFailure* failure) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1) {
    SSL_CTX_free(context);
    *failure = TlsFailure::kProtocol;
    return nullptr;
  }
  // Level 2 (RSA and DH of 2048 bits, no SHA-1 signatures) is what the
  // Schannel engine holds to as well; a system that sets a higher one
  // keeps it, one that sets less does not weaken this library.
  if (SSL_CTX_get_security_level(context) < kSecurityLevel) SSL_CTX_set_security_level(context, kSecurityLevel);
  const bool roots = caFile.empty() ? SSL_CTX_set_default_verify_paths(context) == 1
                                    : SSL_CTX_load_verify_locations(context, caFile.c_str(), nullptr) == 1;
  if (!roots) {
    SSL_CTX_free(context);
    *failure = caFile.empty() ? TlsFailure::kNotTrusted : TlsFailure::kNoCaFile;
    return nullptr;
  }
  return context;
}

// A context trusting `caFile` (or the system's roots), with a reference
// the caller frees; null with `*failure` set when none can be had.
SSL_CTX* TrustContext(const std::string& caFile, TlsFailure* failure) {
  static CacheCloser closer;
  struct stat file {};
  if (!caFile.empty() && ::stat(caFile.c_str(), &file) != 0) {
    *failure = TlsFailure::kNoCaFile;
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(cache.mutex);
  const bool same = cache.context != nullptr && caFile == cache.caFile &&
                    (caFile.empty() || (file.st_size == cache.size && file.st_mtim.tv_sec == cache.modified.tv_sec &&
                                        file.st_mtim.tv_nsec == cache.modified.tv_nsec));
  if (same) {
    SSL_CTX_up_ref(cache.context);
    return cache.context;
  }
  SSL_CTX* context = NewContext(caFile, failure);
  if (context == nullptr || cache.closed || caFile.size() >= sizeof cache.caFile) return context;
  SSL_CTX_free(cache.context);
  SSL_CTX_up_ref(context);
  cache.context = context;
  std::memcpy(cache.caFile, caFile.c_str(), caFile.size() + 1);
  cache.modified = file.st_mtim;
  cache.size = file.st_size;
  return context;
}

TlsFailure FromVerifyResult(long result) {
  switch (result) {
    case X509_V_ERR_INVALID_CA:
      return TlsFailure::kNotCa;
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return TlsFailure::kWeakSignature;
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
      return TlsFailure::kWeakKey;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return TlsFailure::kNameMismatch;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return TlsFailure::kExpired;
    default:
      return TlsFailure::kNotTrusted;
  }
}

class OpenSslEngine final : public TlsEngine {
 public:
  explicit OpenSslEngine(const TlsPolicy& policy) {
    const GatedStep step;
    Fail(Setup(policy));
  }

  ~OpenSslEngine() override {
    const GatedStep step;
    // A TLS 1.3 server sends its tickets after the handshake: by now the
    // replies read have brought them in.
    if (checked_ && failure_ == TlsFailure::kNone) KeepSession(ssl_, ctx_, sessionKey_);
    SSL_free(ssl_);
    if (bioOwned_) {
      BIO_free(in_);
      BIO_free(out_);
    }
    SSL_CTX_free(ctx_);
  }
  OpenSslEngine(const OpenSslEngine&) = delete;
  OpenSslEngine& operator=(const OpenSslEngine&) = delete;

  Status Handshake(std::string_view input, std::string* output) override {
    const GatedStep step;
    if (failure_ != TlsFailure::kNone || ssl_ == nullptr) return Status::kFailed;
    ERR_clear_error();
    if (!Feed(input)) return Fail(TlsFailure::kProtocol), Status::kFailed;
    const int r = SSL_do_handshake(ssl_);
    Drain(output);
    if (r == 1) {
      if (!pin_.empty()) {
        if (!PinMatches()) return Fail(TlsFailure::kFingerprintMismatch), Status::kFailed;
        // The chain goes unchecked under a pin, and with it OpenSSL's check
        // of the key's strength: that one is made here.
        if (!PinnedKeyStrong()) return Fail(TlsFailure::kWeakKey), Status::kFailed;
      }
      checked_ = true;
      return Status::kDone;
    }
    if (SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return Status::kNeedInput;
    Fail(WhyFailed());
    return Status::kFailed;
  }

  bool Seal(std::string_view plain, std::string* output) override {
    const GatedStep step;
    ERR_clear_error();
    while (!plain.empty()) {
      const int n = static_cast<int>(plain.size() > INT_MAX ? INT_MAX : plain.size());
      // A memory BIO takes any amount, so a write is never partial.
      if (SSL_write(ssl_, plain.data(), n) != n) return false;
      plain.remove_prefix(static_cast<std::size_t>(n));
    }
    Drain(output);
    return true;
  }

  bool Open(std::string_view input, std::string* plain, std::string* output) override {
    const GatedStep step;
    ERR_clear_error();
    if (!Feed(input)) return false;
    bool open = true;
    for (;;) {
      char buffer[16 * 1024];
      const int n = SSL_read(ssl_, buffer, sizeof buffer);
      if (n > 0) {
        plain->append(buffer, static_cast<std::size_t>(n));
        continue;
      }
      open = SSL_get_error(ssl_, n) == SSL_ERROR_WANT_READ;
      break;
    }
    Drain(output);
    return open;
  }

  TlsFailure Failure() const override { return failure_; }
  std::string Version() const override {
    const GatedStep step;
    return ssl_ != nullptr ? SSL_get_version(ssl_) : "";
  }

  TlsPeer Peer() const override {
    const GatedStep step;  // it reads the certificate through BIOs of OpenSSL's
    TlsPeer peer;
    if (ssl_ == nullptr) return peer;
    const char* cipher = SSL_get_cipher_name(ssl_);
    peer.cipher = cipher != nullptr ? cipher : "";
    X509* certificate = SSL_get0_peer_certificate(ssl_);
    // A handshake that refused the certificate keeps it only in the chain
    // the server sent, whose first is the server's own.
    STACK_OF(X509)* chain = certificate == nullptr ? SSL_get_peer_cert_chain(ssl_) : nullptr;
    if (chain != nullptr && sk_X509_num(chain) > 0) certificate = sk_X509_value(chain, 0);
    if (certificate == nullptr) return peer;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (X509_digest(certificate, EVP_sha256(), digest, &length) == 1)
      peer.sha256 = FingerprintText(std::string_view(reinterpret_cast<const char*>(digest), length));
    peer.subject = NameLine(X509_get_subject_name(certificate));
    peer.issuer = NameLine(X509_get_issuer_name(certificate));
    std::tm when{};
    char text[32];
    if (ASN1_TIME_to_tm(X509_get0_notAfter(certificate), &when) == 1 &&
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%SZ", &when) != 0)
      peer.expires = text;
    return peer;
  }

 private:
  TlsFailure Setup(const TlsPolicy& policy) {
    ERR_clear_error();
    // A pinned certificate is the one trusted thing; it is checked once the
    // server has shown it, before the session carries a byte.
    const bool pinned = !policy.fingerprint.empty();
    if (pinned && !ParseSha256Fingerprint(policy.fingerprint, &pin_)) return TlsFailure::kBadFingerprint;
    TlsFailure failure = TlsFailure::kNone;
    ctx_ = TrustContext(pinned ? std::string() : policy.caFile, &failure);
    if (ctx_ == nullptr) return failure;
    ssl_ = SSL_new(ctx_);
    if (ssl_ != nullptr) SSL_set_verify(ssl_, pinned ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) return TlsFailure::kProtocol;
    BIO_set_mem_eof_return(in_, -1);  // empty means "more to come", not the end
    SSL_set_bio(ssl_, in_, out_);     // the session owns both now
    bioOwned_ = false;
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
    // An IP address is matched against the certificate's addresses, a name
    // against its names (and sent as SNI).
    if (X509_VERIFY_PARAM_set1_ip_asc(param, policy.serverName.c_str()) != 1) {
      ERR_clear_error();
      SSL_set_hostflags(ssl_, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      if (SSL_set1_host(ssl_, policy.serverName.c_str()) != 1 ||
          SSL_set_tlsext_host_name(ssl_, policy.serverName.c_str()) != 1)
        return TlsFailure::kProtocol;
    }
    SSL_set_connect_state(ssl_);
    sessionKey_ = policy.serverName + '\n' + policy.caFile + '\n' + policy.fingerprint;
    OfferKeptSession(ssl_, ctx_, sessionKey_);
    return TlsFailure::kNone;
  }

  void Fail(TlsFailure failure) {
    if (failure_ == TlsFailure::kNone) failure_ = failure;
  }

  bool Feed(std::string_view input) {
    while (!input.empty()) {
      const int n = BIO_write(in_, input.data(), static_cast<int>(input.size() > INT_MAX ? INT_MAX : input.size()));
      if (n <= 0) return false;
      input.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  void Drain(std::string* output) {
    char buffer[16 * 1024];
    for (int n; (n = BIO_read(out_, buffer, sizeof buffer)) > 0;) output->append(buffer, static_cast<std::size_t>(n));
  }

  static std::string NameLine(const X509_NAME* name) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return {};
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string line(data != nullptr && size > 0 ? std::string(data, static_cast<std::size_t>(size)) : "");
    BIO_free(bio);
    return line;
  }

  // Read off the error OpenSSL queued as it stopped: its own refusal of
  // the chain, the server's alert, or neither. The verify result alone
  // cannot tell: under a pin it holds the check that was not asked for.
  TlsFailure WhyFailed() const {
    const unsigned long error = ERR_peek_last_error();
    if (ERR_GET_LIB(error) == ERR_LIB_SSL) {
      const int reason = ERR_GET_REASON(error);
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) return FromVerifyResult(SSL_get_verify_result(ssl_));
      if (reason == SSL_R_DH_KEY_TOO_SMALL || reason == SSL_R_EE_KEY_TOO_SMALL || reason == SSL_R_CA_KEY_TOO_SMALL)
        return TlsFailure::kWeakKey;
      if (reason == SSL_R_CA_MD_TOO_WEAK) return TlsFailure::kWeakSignature;
      // Alerts the server sent come as reasons from SSL_AD_REASON_OFFSET on.
      if (reason >= SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256) return TlsFailure::kAborted;
    }
    return TlsFailure::kProtocol;
  }

  bool PinnedKeyStrong() const {
    X509* certificate = SSL_get0_peer_certificate(ssl_);
    EVP_PKEY* key = certificate != nullptr ? X509_get0_pubkey(certificate) : nullptr;
    return key != nullptr && EVP_PKEY_get_security_bits(key) >= kLeastKeyBits;
  }

  bool PinMatches() const {
    X509* certificate = SSL_get0_peer_certificate(ssl_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    return certificate != nullptr && X509_digest(certificate, EVP_sha256(), digest, &length) == 1 &&
           std::string(reinterpret_cast<const char*>(digest), length) == pin_;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // server's bytes, read by OpenSSL
  BIO* out_ = nullptr;  // OpenSSL's bytes for the server
  bool bioOwned_ = true;  // until the session takes them
  std::string pin_;     // the 32 bytes of a pinned SHA-256, or empty
  std::string sessionKey_;  // what a kept session must have been made under
  bool checked_ = false;    // the handshake passed every check
  TlsFailure failure_ = TlsFailure::kNone;
};

}  // namespace

std::unique_ptr<TlsEngine> MakeTlsEngine(const TlsPolicy& policy) { return std::make_unique<OpenSslEngine>(policy); }

}  // namespace zel::platform
