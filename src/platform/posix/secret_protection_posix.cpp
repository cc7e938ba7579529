// SPDX-License-Identifier: MIT
#include "platform/secret_protection.h"

namespace zel::platform {

bool CanProtectSecrets() { return false; }

// Always fails, leaving the output string untouched.
bool ProtectSecret(std::string_view, std::string&, std::string& why) {
  why = "dpapi: values are made and read on Windows only; here the settings file's mode (chmod 600) keeps a secret";
  return false;
}

bool UnprotectSecret(std::string_view, std::string&, std::string& why) {
  // `why` also fills the unused output slot, so both directions fail with the same reason.
  return ProtectSecret({}, why, why);
}

}  // namespace zel::platform
