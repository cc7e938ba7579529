// SPDX-License-Identifier: MIT
// The TLS engine on Schannel (secur32) with the system's certificate store
// (crypt32). Schannel is told to leave the certificate alone, and it is
// checked here once the handshake is done, before the session carries a
// byte: so a company CA file and a pinned certificate work as on Linux.
#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/tls_connection.h"
#include "platform/win32/certificate_judge_win32.h"
#include "platform/win32/server_certificate_win32.h"

namespace zel::platform {
namespace {

constexpr ULONG kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// Bounds the rounds of one call; a server cannot keep a call going longer.
constexpr int kMaxRounds = 16;

// A store of the certificates in a PEM file; null when the file cannot be
// read or holds none.
HCERTSTORE LoadPemStore(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  std::ostringstream text;
  text << in.rdbuf();
  const std::string pem = text.str();
  HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (store == nullptr) return nullptr;
  static constexpr char kBegin[] = "-----BEGIN CERTIFICATE-----", kEnd[] = "-----END CERTIFICATE-----";
  int added = 0;
  for (std::size_t at = pem.find(kBegin); at != std::string::npos; at = pem.find(kBegin, at)) {
    const std::size_t end = pem.find(kEnd, at);
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + sizeof kEnd - 1 - at);
    at = end;
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr))
      continue;
    std::string der(size, '\0');
    if (::CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER,
                               reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr) &&
        ::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), size,
                                           CERT_STORE_ADD_ALWAYS, nullptr))
      ++added;
  }
  if (added == 0) {
    ::CertCloseStore(store, 0);
    return nullptr;
  }
  return store;
}

// Whether the server's bytes hold a TLS alert record among their whole
// records: a server that ends the handshake says so in plain text (before
// its own Finished in TLS 1.2, before its ServerHello in TLS 1.3).
bool HoldsAlert(std::string_view records) {
  constexpr unsigned char kAlert = 21;
  while (records.size() >= 5) {
    const auto length = static_cast<std::size_t>(static_cast<unsigned char>(records[3]) << 8 |
                                                  static_cast<unsigned char>(records[4]));
    if (static_cast<unsigned char>(records[0]) == kAlert) return true;
    if (records.size() - 5 < length) break;
    records.remove_prefix(5 + length);
  }
  return false;
}

std::string NameLine(CERT_NAME_BLOB* name) {
  char text[512];
  const DWORD n = ::CertNameToStrA(X509_ASN_ENCODING, name,
                                   CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG | CERT_NAME_STR_NO_QUOTING_FLAG,
                                   text, sizeof text);
  // Written as OpenSSL writes it, without the quotes that not every
  // system leaves out when asked.
  std::string line;
  for (DWORD i = 0; i + 1 < n; ++i)
    if (text[i] != '"') line.push_back(text[i]);
  return line;
}

// Schannel names the bulk cipher, not the suite.
std::string CipherName(ALG_ID cipher, DWORD bits) {
  const char* name = cipher == CALG_AES_128 || cipher == CALG_AES_256 || cipher == CALG_AES ? "AES"
                     : cipher == CALG_3DES                                                   ? "3DES"
                     : cipher == CALG_RC4                                                    ? "RC4"
                                                                                             : nullptr;
  char text[48];
  if (name != nullptr) std::snprintf(text, sizeof text, "%s-%lu", name, static_cast<unsigned long>(bits));
  else std::snprintf(text, sizeof text, "cipher 0x%04x, %lu bits", static_cast<unsigned>(cipher),
                     static_cast<unsigned long>(bits));
  return text;
}

// The credentials handle of the last server, kept across connections:
// Schannel keeps its session cache per handle, so a new connection to the
// same server with the same trust settings resumes on its own. The handle
// carries no trust of its own (the certificate is checked here on every
// connection, resumed or not), so keying it by server and trust settings
// is only to keep one server's sessions from being offered to another.
// The cache keeps one reference; each engine holds one more. Plain data
// and an SRW lock, so nothing here is torn down at process exit, when a
// worker may still be closing (the handle is then the system's to reclaim).
struct SharedCredentials {
  CredHandle handle{};
  LONG references = 0;  // under the cache's lock
};

struct CredentialsCache {
  SRWLOCK lock = SRWLOCK_INIT;
  SharedCredentials* last = nullptr;
  std::string* key = nullptr;  // server, CA file and pin of last
};
constinit CredentialsCache credentialsCache;

void ReleaseCredentials(SharedCredentials* shared) {
  if (shared == nullptr) return;
  ::AcquireSRWLockExclusive(&credentialsCache.lock);
  const bool last = --shared->references == 0;
  ::ReleaseSRWLockExclusive(&credentialsCache.lock);
  if (!last) return;
  ::FreeCredentialsHandle(&shared->handle);
  delete shared;
}

// A handle for this key: the cached one when the key is the same, else a
// new one, which takes the cache's place. Null when Schannel gives none.
SharedCredentials* AcquireCredentials(const std::string& key) {
  ::AcquireSRWLockExclusive(&credentialsCache.lock);
  if (credentialsCache.last != nullptr && *credentialsCache.key == key) {
    ++credentialsCache.last->references;
    SharedCredentials* shared = credentialsCache.last;
    ::ReleaseSRWLockExclusive(&credentialsCache.lock);
    return shared;
  }
  ::ReleaseSRWLockExclusive(&credentialsCache.lock);
  auto* shared = new SharedCredentials;
  bool acquired = false;
  // TLS 1.3 where the system has it, TLS 1.2 where it has not; never less.
  for (const DWORD protocols : {DWORD{SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT}, DWORD{SP_PROT_TLS1_2_CLIENT}}) {
    SCHANNEL_CRED credentials{};
    credentials.dwVersion = SCHANNEL_CRED_VERSION;
    credentials.grbitEnabledProtocols = protocols;
    credentials.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS;
    if (::AcquireCredentialsHandleA(nullptr, const_cast<char*>(UNISP_NAME_A), SECPKG_CRED_OUTBOUND, nullptr,
                                    &credentials, nullptr, nullptr, &shared->handle, nullptr) == SEC_E_OK) {
      acquired = true;
      break;
    }
  }
  if (!acquired) {
    delete shared;
    return nullptr;
  }
  shared->references = 2;  // the caller's and the cache's
  ::AcquireSRWLockExclusive(&credentialsCache.lock);
  SharedCredentials* previous = credentialsCache.last;
  credentialsCache.last = shared;
  if (credentialsCache.key == nullptr) credentialsCache.key = new std::string;
  *credentialsCache.key = key;
  ::ReleaseSRWLockExclusive(&credentialsCache.lock);
  ReleaseCredentials(previous);
  return shared;
}

class SchannelEngine final : public TlsEngine {
 public:
  explicit SchannelEngine(const TlsPolicy& policy) : policy_(policy) { Fail(Setup()); }

  ~SchannelEngine() override {
    if (haveContext_) ::DeleteSecurityContext(&context_);
    ReleaseCredentials(credentials_);
    if (roots_ != nullptr) ::CertCloseStore(roots_, 0);
  }
  SchannelEngine(const SchannelEngine&) = delete;
  SchannelEngine& operator=(const SchannelEngine&) = delete;

  Status Handshake(std::string_view input, std::string* output) override {
    if (failure_ != TlsFailure::kNone) return Status::kFailed;
    pending_.append(input);
    const Status status = Negotiate(output);
    if (status != Status::kDone) return status;
    TlsFailure checked = CheckCertificate();
    if (checked == TlsFailure::kNone && !KeyExchangeStrong()) checked = TlsFailure::kWeakKey;
    if (checked != TlsFailure::kNone || ::QueryContextAttributesA(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_) != SEC_E_OK) {
      Fail(checked != TlsFailure::kNone ? checked : TlsFailure::kProtocol);
      return Status::kFailed;
    }
    return Status::kDone;
  }

  bool Seal(std::string_view plain, std::string* output) override {
    while (!plain.empty()) {
      const std::size_t n = plain.size() < sizes_.cbMaximumMessage ? plain.size() : sizes_.cbMaximumMessage;
      std::string record(sizes_.cbHeader + n + sizes_.cbTrailer, '\0');
      std::memcpy(record.data() + sizes_.cbHeader, plain.data(), n);
      SecBuffer buffers[4] = {
          {sizes_.cbHeader, SECBUFFER_STREAM_HEADER, record.data()},
          {static_cast<ULONG>(n), SECBUFFER_DATA, record.data() + sizes_.cbHeader},
          {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, record.data() + sizes_.cbHeader + n},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      if (::EncryptMessage(&context_, 0, &description, 0) != SEC_E_OK) return false;
      output->append(record.data(), buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      plain.remove_prefix(n);
    }
    return true;
  }

  bool Open(std::string_view input, std::string* plain, std::string* output) override {
    pending_.append(input);
    for (int round = 0; round < kMaxRounds * 64 && !pending_.empty(); ++round) {
      if (renegotiating_) {
        // The server's post-handshake messages (TLS 1.3 tickets among them)
        // go back through the handshake call.
        const Status status = Negotiate(output);
        if (status == Status::kFailed) return false;
        if (status == Status::kNeedInput) return true;
        renegotiating_ = false;
        continue;
      }
      SecBuffer buffers[4] = {
          {static_cast<ULONG>(pending_.size()), SECBUFFER_DATA, pending_.data()},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
          {0, SECBUFFER_EMPTY, nullptr},
      };
      SecBufferDesc description{SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = ::DecryptMessage(&context_, &description, 0, nullptr);
      if (status == SEC_E_INCOMPLETE_MESSAGE) return true;
      if (status == SEC_I_CONTEXT_EXPIRED) return false;  // the server's close_notify
      if (status != SEC_E_OK && status != SEC_I_RENEGOTIATE) return false;
      std::string extra;
      for (const SecBuffer& b : buffers) {
        if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) plain->append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
        if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0) extra.assign(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
      }
      pending_ = std::move(extra);
      if (status == SEC_I_RENEGOTIATE) renegotiating_ = true;
    }
    return true;
  }

  TlsFailure Failure() const override { return failure_; }

  TlsPeer Peer() const override {
    TlsPeer peer;
    if (!haveContext_) return peer;
    auto* context = const_cast<CtxtHandle*>(&context_);
    SecPkgContext_ConnectionInfo info{};
    if (::QueryContextAttributesA(context, SECPKG_ATTR_CONNECTION_INFO, &info) == SEC_E_OK)
      peer.cipher = CipherName(info.aiCipher, info.dwCipherStrength);
    PCCERT_CONTEXT leaf = nullptr;
    if (::QueryContextAttributesA(context, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) != SEC_E_OK || leaf == nullptr)
      return peer;
    BYTE digest[32];
    DWORD size = sizeof digest;
    if (::CryptHashCertificate(0, CALG_SHA_256, 0, leaf->pbCertEncoded, leaf->cbCertEncoded, digest, &size) &&
        size == sizeof digest)
      peer.sha256 = FingerprintText(std::string_view(reinterpret_cast<const char*>(digest), size));
    peer.subject = NameLine(&leaf->pCertInfo->Subject);
    peer.issuer = NameLine(&leaf->pCertInfo->Issuer);
    SYSTEMTIME when{};
    if (::FileTimeToSystemTime(&leaf->pCertInfo->NotAfter, &when)) {
      char text[32];
      std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02uZ", when.wYear, when.wMonth, when.wDay,
                    when.wHour, when.wMinute, when.wSecond);
      peer.expires = text;
    }
    ::CertFreeCertificateContext(leaf);
    return peer;
  }

  // The checks a handshake makes, on a certificate another client (WinHTTP) got.
  TlsFailure CheckServer(PCCERT_CONTEXT leaf) const {
    return failure_ != TlsFailure::kNone ? failure_ : CheckChain(leaf);
  }

  std::string Version() const override {
    SecPkgContext_ConnectionInfo info{};
    if (!haveContext_ || ::QueryContextAttributesA(const_cast<CtxtHandle*>(&context_), SECPKG_ATTR_CONNECTION_INFO,
                                                   &info) != SEC_E_OK)
      return "TLS";
    if (info.dwProtocol & SP_PROT_TLS1_3_CLIENT) return "TLSv1.3";
    if (info.dwProtocol & SP_PROT_TLS1_2_CLIENT) return "TLSv1.2";
    return "TLS";
  }

 private:
  TlsFailure Setup() {
    if (!policy_.fingerprint.empty() && !ParseSha256Fingerprint(policy_.fingerprint, &pin_))
      return TlsFailure::kBadFingerprint;
    if (policy_.fingerprint.empty() && !policy_.caFile.empty()) {
      roots_ = LoadPemStore(policy_.caFile);
      if (roots_ == nullptr) return TlsFailure::kNoCaFile;
    }
    // The fields are kept apart by a byte no name, path or pin holds.
    credentials_ = AcquireCredentials(policy_.serverName + '\n' + policy_.caFile + '\n' + policy_.fingerprint);
    return credentials_ != nullptr ? TlsFailure::kNone : TlsFailure::kUnavailable;
  }

  void Fail(TlsFailure failure) {
    if (failure_ == TlsFailure::kNone) failure_ = failure;
  }

  // Runs the handshake calls over what pending_ holds, keeping what they
  // leave; appends what the server must get.
  Status Negotiate(std::string* output) {
    for (int round = 0; round < kMaxRounds; ++round) {
      const bool first = !haveContext_;
      const bool alert = HoldsAlert(pending_);
      SecBuffer in[2] = {{static_cast<ULONG>(pending_.size()), SECBUFFER_TOKEN, pending_.data()},
                         {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc inDescription{SECBUFFER_VERSION, 2, in};
      SecBuffer out[1] = {{0, SECBUFFER_TOKEN, nullptr}};
      SecBufferDesc outDescription{SECBUFFER_VERSION, 1, out};
      ULONG attributes = 0;
      const SECURITY_STATUS status = ::InitializeSecurityContextA(
          &credentials_->handle, first ? nullptr : &context_, const_cast<char*>(policy_.serverName.c_str()), kContextFlags, 0,
          0, first ? nullptr : &inDescription, 0, &context_, &outDescription, &attributes, nullptr);
      if (first && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) haveContext_ = true;
      // A failure may still carry the alert that tells the server why.
      if (out[0].pvBuffer != nullptr) {
        output->append(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer);
        ::FreeContextBuffer(out[0].pvBuffer);
      }
      if (status == SEC_E_INCOMPLETE_MESSAGE) return Status::kNeedInput;
      if (!first) {
        if (in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer > 0)
          pending_.erase(0, pending_.size() - in[1].cbBuffer);
        else
          pending_.clear();
      }
      if (status == SEC_E_OK) return Status::kDone;
      if (status == SEC_I_INCOMPLETE_CREDENTIALS) continue;  // a client certificate asked for: there is none
      if (status != SEC_I_CONTINUE_NEEDED) {
        // Schannel's codes do not tell the server's alert from a fault of
        // its own (Wine's say SEC_E_INTERNAL_ERROR for both): the records
        // it was given do.
        Fail(alert ? TlsFailure::kAborted : TlsFailure::kProtocol);
        return Status::kFailed;
      }
      if (pending_.empty()) return Status::kNeedInput;
    }
    Fail(TlsFailure::kProtocol);
    return Status::kFailed;
  }

  TlsFailure CheckCertificate() {
    PCCERT_CONTEXT leaf = nullptr;
    if (::QueryContextAttributesA(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf) != SEC_E_OK || leaf == nullptr)
      return TlsFailure::kNotTrusted;
    const TlsFailure result = pin_.empty() ? CheckChain(leaf) : CheckPin(leaf);
    ::CertFreeCertificateContext(leaf);
    return result;
  }

  // Finite-field Diffie-Hellman below 2048 bits is refused as OpenSSL
  // refuses it. Wine's Schannel gives no group size (0), so there every
  // DHE exchange is refused: its strength cannot be known, and ECDHE, which
  // servers prefer, is not affected.
  bool KeyExchangeStrong() {
    SecPkgContext_ConnectionInfo info{};
    if (::QueryContextAttributesA(&context_, SECPKG_ATTR_CONNECTION_INFO, &info) != SEC_E_OK) return false;
    return info.aiExch != CALG_DH_EPHEM || info.dwExchStrength >= 2048;
  }

  TlsFailure CheckPin(PCCERT_CONTEXT leaf) const {
    BYTE digest[32];
    DWORD size = sizeof digest;
    if (!::CryptHashCertificate(0, CALG_SHA_256, 0, leaf->pbCertEncoded, leaf->cbCertEncoded, digest, &size) ||
        size != sizeof digest)
      return TlsFailure::kFingerprintMismatch;
    if (std::memcmp(digest, pin_.data(), sizeof digest) != 0) return TlsFailure::kFingerprintMismatch;
    // The pin takes the place of the chain and the name, not of the key's strength.
    return KeyStrong(leaf) ? TlsFailure::kNone : TlsFailure::kWeakKey;
  }

  TlsFailure CheckChain(PCCERT_CONTEXT leaf) const {
    // The server's own intermediates, and the file's roots when there is one.
    HCERTSTORE extra = ::CertOpenStore(CERT_STORE_PROV_COLLECTION, 0, 0, 0, nullptr);
    if (extra == nullptr) return TlsFailure::kNotTrusted;
    ::CertAddStoreToCollection(extra, leaf->hCertStore, 0, 0);
    if (roots_ != nullptr) ::CertAddStoreToCollection(extra, roots_, 0, 0);
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof chainPara;
    LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built = ::CertGetCertificateChain(nullptr, leaf, nullptr, extra, &chainPara, 0, nullptr, &chain);
    ::CertCloseStore(extra, 0);
    if (!built || chain == nullptr) return TlsFailure::kNotTrusted;
    const TlsFailure result = JudgeChain(*chain, roots_, NameVerdict(leaf, policy_.serverName));
    ::CertFreeCertificateChain(chain);
    return result;
  }


  const TlsPolicy policy_;
  SharedCredentials* credentials_ = nullptr;  // one reference, released at the end
  CtxtHandle context_{};
  bool haveContext_ = false;
  bool renegotiating_ = false;
  SecPkgContext_StreamSizes sizes_{};
  HCERTSTORE roots_ = nullptr;  // the CA file's certificates
  std::string pin_;             // the 32 bytes of a pinned SHA-256, or empty
  std::string pending_;         // the server's bytes not yet used
  TlsFailure failure_ = TlsFailure::kNone;
};

}  // namespace

std::unique_ptr<TlsEngine> MakeTlsEngine(const TlsPolicy& policy) { return std::make_unique<SchannelEngine>(policy); }

TlsFailure CheckServerCertificate(PCCERT_CONTEXT leaf, const std::string& serverName, const std::string& caFile) {
  const SchannelEngine engine(TlsPolicy{serverName, caFile, {}});
  return engine.CheckServer(leaf);
}

}  // namespace zel::platform
