// SPDX-License-Identifier: MIT

#include "platform/win32/certificate_judge_win32.h"

#include <cstring>
#include <string_view>

namespace zel::platform {
namespace {

constexpr DWORD kLeastModulusBits = 2048;  // RSA, DSA, DH
constexpr DWORD kLeastCurveBits = 224;

// Signature algorithms of at least 112 bits of strength. Anything not
// named here is weak: an algorithm this code does not know is refused, not
// trusted.
constexpr std::string_view kStrongSignatures[] = {
    "1.2.840.113549.1.1.11",   // sha256RSA
    "1.2.840.113549.1.1.12",   // sha384RSA
    "1.2.840.113549.1.1.13",   // sha512RSA
    "1.2.840.113549.1.1.14",   // sha224RSA
    "1.2.840.10045.4.3.1",     // ecdsa-with-SHA224
    "1.2.840.10045.4.3.2",     // ecdsa-with-SHA256
    "1.2.840.10045.4.3.3",     // ecdsa-with-SHA384
    "1.2.840.10045.4.3.4",     // ecdsa-with-SHA512
    "1.3.101.112",             // Ed25519
    "1.3.101.113",             // Ed448
    "2.16.840.1.101.3.4.3.2",  // dsa-with-SHA256
};

// The DER of the SHA-2 hash OIDs (2.16.840.1.101.3.4.2.1 to .3), the last
// byte apart: RSASSA-PSS names its hash in its parameters, SHA-1 when none.
constexpr unsigned char kSha2Prefix[] = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02};

bool PssWithSha2(const CRYPT_ALGORITHM_IDENTIFIER& algorithm) {
  const BYTE* at = algorithm.Parameters.pbData;
  const DWORD size = algorithm.Parameters.cbData;
  for (DWORD i = 0; at != nullptr && i + sizeof kSha2Prefix < size; ++i)
    if (std::memcmp(at + i, kSha2Prefix, sizeof kSha2Prefix) == 0 && at[i + sizeof kSha2Prefix] >= 1 &&
        at[i + sizeof kSha2Prefix] <= 3)
      return true;
  return false;
}

bool SignatureStrong(PCCERT_CONTEXT certificate) {
  const CRYPT_ALGORITHM_IDENTIFIER& algorithm = certificate->pCertInfo->SignatureAlgorithm;
  if (algorithm.pszObjId == nullptr) return false;
  const std::string_view oid = algorithm.pszObjId;
  if (oid == szOID_RSA_SSA_PSS) return PssWithSha2(algorithm);
  for (const std::string_view strong : kStrongSignatures)
    if (oid == strong) return true;
  return false;
}

// The named curves' DER and their sizes; another curve counts as weak.
struct Curve {
  unsigned char der[12];
  DWORD size;
  DWORD bits;
};
constexpr Curve kCurves[] = {
    {{0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07}, 10, 256},  // P-256
    {{0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x22}, 7, 384},                    // P-384
    {{0x06, 0x05, 0x2b, 0x81, 0x04, 0x00, 0x23}, 7, 521},                    // P-521
};

DWORD CurveBits(const CRYPT_ALGORITHM_IDENTIFIER& algorithm) {
  for (const Curve& curve : kCurves)
    if (algorithm.Parameters.cbData == curve.size &&
        std::memcmp(algorithm.Parameters.pbData, curve.der, curve.size) == 0)
      return curve.bits;
  return 0;
}

bool IsCa(PCCERT_CONTEXT certificate) {
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension = ::CertFindExtension(szOID_BASIC_CONSTRAINTS2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return false;
  CERT_BASIC_CONSTRAINTS2_INFO* constraints = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, extension->Value.pbData,
                             extension->Value.cbData, CRYPT_DECODE_ALLOC_FLAG, nullptr, &constraints, &size))
    return false;
  const bool ca = constraints->fCA != FALSE;
  ::LocalFree(constraints);
  return ca;
}

bool InStore(HCERTSTORE store, PCCERT_CONTEXT certificate) {
  PCCERT_CONTEXT found =
      ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, certificate, nullptr);
  if (found == nullptr) return false;
  ::CertFreeCertificateContext(found);
  return true;
}

}  // namespace

bool KeyStrong(PCCERT_CONTEXT certificate) {
  CERT_PUBLIC_KEY_INFO& key = certificate->pCertInfo->SubjectPublicKeyInfo;
  if (key.Algorithm.pszObjId == nullptr) return false;
  const std::string_view algorithm = key.Algorithm.pszObjId;
  if (algorithm == szOID_ECC_PUBLIC_KEY) return CurveBits(key.Algorithm) >= kLeastCurveBits;
  if (algorithm == "1.3.101.112" || algorithm == "1.3.101.113") return true;  // Ed25519, Ed448
  // RSA, DSA and DH; 0 for a key crypt32 cannot measure, which is refused.
  return ::CertGetPublicKeyLength(X509_ASN_ENCODING, &key) >= kLeastModulusBits;
}

TlsFailure JudgeChain(const CERT_CHAIN_CONTEXT& chain, HCERTSTORE fileRoots, TlsFailure nameVerdict) {
  if (chain.cChain == 0 || chain.rgpChain[0]->cElement == 0) return TlsFailure::kNotTrusted;
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  const DWORD last = simple.cElement - 1;
  DWORD status = chain.TrustStatus.dwErrorStatus;
  // Set aside on purpose: nesting of validity periods, which RFC 5280 does
  // not ask for and OpenSSL does not judge; and, with a CA file, "the root
  // is not in the system's store", which is decided here instead: the
  // chain must end in one of the file's certificates.
  status &= ~DWORD{CERT_TRUST_IS_NOT_TIME_NESTED};
  if (fileRoots != nullptr) {
    status &= ~DWORD{CERT_TRUST_IS_UNTRUSTED_ROOT};
    if (!InStore(fileRoots, simple.rgpElement[last]->pCertContext)) status |= CERT_TRUST_IS_UNTRUSTED_ROOT;
  }
  // In the order OpenSSL meets them, so that a chain with two faults is
  // named by the same one on both systems.
  if (!KeyStrong(simple.rgpElement[0]->pCertContext)) return TlsFailure::kWeakKey;
  constexpr DWORD kNoPath = CERT_TRUST_IS_PARTIAL_CHAIN | CERT_TRUST_IS_UNTRUSTED_ROOT |
                            CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_CYCLIC | CERT_TRUST_IS_EXPLICIT_DISTRUST;
  if (status & kNoPath) return TlsFailure::kNotTrusted;
  for (DWORD i = 1; i < last; ++i)
    if (!IsCa(simple.rgpElement[i]->pCertContext)) return TlsFailure::kNotCa;
  if (status & CERT_TRUST_INVALID_BASIC_CONSTRAINTS) return TlsFailure::kNotCa;
  for (DWORD i = 0; i <= last; ++i) {
    PCCERT_CONTEXT certificate = simple.rgpElement[i]->pCertContext;
    if (i > 0 && !KeyStrong(certificate)) return TlsFailure::kWeakKey;
    // The root's signature on itself proves nothing: it is trusted as it is.
    if (i < last && !SignatureStrong(certificate)) return TlsFailure::kWeakSignature;
  }
  if (status & CERT_TRUST_HAS_WEAK_SIGNATURE) return TlsFailure::kWeakSignature;
  if (nameVerdict != TlsFailure::kNone) return nameVerdict;
  if (status & CERT_TRUST_IS_NOT_TIME_VALID) return TlsFailure::kExpired;
  // Every other bit (usage, revocation, policy and name constraints,
  // unsupported critical extensions, ...) breaks the chain as well.
  return status != 0 ? TlsFailure::kNotTrusted : TlsFailure::kNone;
}

}  // namespace zel::platform
