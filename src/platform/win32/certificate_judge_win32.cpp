// SPDX-License-Identifier: MIT

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/win32/certificate_judge_win32.h"

#include <cstring>
#include <cwchar>
#include <string_view>
#include <vector>

#include "platform/host_names.h"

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

// The 4 or 16 bytes of `text` when it is an IP address; empty otherwise.
std::string AddressBytes(const std::string& text) {
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return std::string(reinterpret_cast<const char*>(&v4), sizeof v4);
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) return std::string(reinterpret_cast<const char*>(&v6), sizeof v6);
  return {};
}

// UTF-8 of `length` wide characters, a NUL inside kept (a name holding
// one then matches nothing). Wine counts the terminating NUL in a decoded
// name's length, Windows does not: NULs at the end are no part of it.
std::string Utf8(const wchar_t* text, int length) {
  while (text != nullptr && length > 0 && text[length - 1] == L'\0') --length;
  if (text == nullptr || length <= 0) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), n, nullptr, nullptr);
  return out;
}

// The leaf's subject alternative names: its DNS names, and whether one of
// its addresses is `address` (when that is not empty).
std::vector<std::string> AlternativeNames(PCCERT_CONTEXT certificate, const std::string& address, bool* hasAddress) {
  *hasAddress = false;
  std::vector<std::string> dns;
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  CERT_ALT_NAME_INFO* names = nullptr;
  DWORD size = 0;
  if (extension == nullptr ||
      !::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &names, &size))
    return dns;
  for (DWORD i = 0; i < names->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = names->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName != nullptr)
      dns.push_back(Utf8(entry.pwszDNSName, static_cast<int>(std::wcslen(entry.pwszDNSName))));
    if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && !address.empty() &&
        entry.IPAddress.cbData == address.size() &&
        std::memcmp(entry.IPAddress.pbData, address.data(), address.size()) == 0)
      *hasAddress = true;
  }
  ::LocalFree(names);
  return dns;
}

// Every CN of the subject, whatever string type it was written in.
std::vector<std::string> CommonNames(PCCERT_CONTEXT certificate) {
  std::vector<std::string> found;
  CERT_NAME_INFO* name = nullptr;
  DWORD size = 0;
  const CERT_NAME_BLOB& subject = certificate->pCertInfo->Subject;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_UNICODE_NAME, subject.pbData, subject.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &name, &size))
    return found;
  for (DWORD i = 0; i < name->cRDN; ++i)
    for (DWORD j = 0; j < name->rgRDN[i].cRDNAttr; ++j) {
      const CERT_RDN_ATTR& attribute = name->rgRDN[i].rgRDNAttr[j];
      if (attribute.pszObjId != nullptr && std::string_view(attribute.pszObjId) == szOID_COMMON_NAME)
        found.push_back(Utf8(reinterpret_cast<const wchar_t*>(attribute.Value.pbData),
                             static_cast<int>(attribute.Value.cbData / sizeof(wchar_t))));
    }
  ::LocalFree(name);
  return found;
}

}  // namespace

TlsFailure NameVerdict(PCCERT_CONTEXT leaf, const std::string& serverName) {
  const std::string address = AddressBytes(serverName);
  bool hasAddress = false;
  std::vector<std::string> names = AlternativeNames(leaf, address, &hasAddress);
  if (!address.empty()) return hasAddress ? TlsFailure::kNone : TlsFailure::kNameMismatch;
  // The CN counts only where the alternative names hold no DNS name.
  if (names.empty()) names = CommonNames(leaf);
  for (const std::string& name : names)
    if (HostNameMatches(name, serverName)) return TlsFailure::kNone;
  return TlsFailure::kNameMismatch;
}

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
