// SPDX-License-Identifier: MIT
// CryptProtectData with the user's key and no prompt (a service has no one
// to ask); the Base64 through crypt32's own conversion.
#include <windows.h>
#include <wincrypt.h>

#include "platform/secret_protection.h"

namespace zel::platform {
namespace {

// Frees what CryptProtectData and CryptUnprotectData hand back.
struct LocalBlob {
  DATA_BLOB blob{0, nullptr};
  // After CryptUnprotectData the buffer holds the plain secret, so it is wiped before it is freed.
  // A null pointer means the call handed nothing back.
  ~LocalBlob() {
    if (blob.pbData != nullptr) {
      ::SecureZeroMemory(blob.pbData, blob.cbData);
      ::LocalFree(blob.pbData);
    }
  }
};

// Reads the thread's last error, so call it before another Win32 call can overwrite it.
std::string Failed(const char* what) { return std::string(what) + ": error " + std::to_string(::GetLastError()); }

}  // namespace

bool CanProtectSecrets() { return true; }

// Seals, then encodes, then adds the prefix that UnprotectSecret looks for. `sealed` is written
// only on success, `why` only on failure.
bool ProtectSecret(std::string_view secret, std::string& sealed, std::string& why) {
  DATA_BLOB in{static_cast<DWORD>(secret.size()), reinterpret_cast<BYTE*>(const_cast<char*>(secret.data()))};
  LocalBlob out;
  // No extra entropy is given here or in UnprotectSecret; adding it on one side only would leave
  // stored values that cannot be opened.
  if (!::CryptProtectData(&in, L"ZELMail", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    why = Failed("CryptProtectData failed");
    return false;
  }
  DWORD size = 0;
  const DWORD flags = CRYPT_STRING_BASE64 | CRYPT_STRING_NOCRLF;
  // With no buffer the call only reports the size needed, terminating null included.
  if (!::CryptBinaryToStringA(out.blob.pbData, out.blob.cbData, flags, nullptr, &size)) {
    why = Failed("Base64 failed");
    return false;
  }
  std::string text(size, '\0');
  if (!::CryptBinaryToStringA(out.blob.pbData, out.blob.cbData, flags, text.data(), &size)) {
    why = Failed("Base64 failed");
    return false;
  }
  // The second call sets size without the null: 3 bytes give 5 first, then 4, and the resize drops
  // the leftover null.
  text.resize(size);
  sealed = std::string(kProtectedPrefix) + text;
  return true;
}

bool UnprotectSecret(std::string_view sealed, std::string& secret, std::string& why) {
  // A value shorter than the prefix compares unequal and is refused here too.
  if (sealed.substr(0, kProtectedPrefix.size()) != kProtectedPrefix) {
    why = "not a dpapi: value";
    return false;
  }
  const std::string text(sealed.substr(kProtectedPrefix.size()));
  DWORD size = 0;
  // Empty text is refused first, since a length of 0 tells the API to measure the string itself.
  if (text.empty() || !::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                                              nullptr, &size, nullptr, nullptr)) {
    why = "dpapi: value is not Base64";
    return false;
  }
  std::string bytes(size, '\0');
  if (!::CryptStringToBinaryA(text.c_str(), static_cast<DWORD>(text.size()), CRYPT_STRING_BASE64,
                              reinterpret_cast<BYTE*>(bytes.data()), &size, nullptr, nullptr)) {
    why = "dpapi: value is not Base64";
    return false;
  }
  DATA_BLOB in{size, reinterpret_cast<BYTE*>(bytes.data())};
  LocalBlob out;
  if (!::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out.blob)) {
    why = Failed("dpapi: value cannot be opened by this user (made by another user or machine, or damaged)");
    return false;
  }
  // Copied by length, so zero bytes in the secret survive, and before `out` wipes its buffer.
  secret.assign(reinterpret_cast<const char*>(out.blob.pbData), out.blob.cbData);
  return true;
}

}  // namespace zel::platform
