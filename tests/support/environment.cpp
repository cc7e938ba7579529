// SPDX-License-Identifier: MIT

#include "support/environment.h"

#include "platform/process_environment.h"

namespace zel::test {

std::optional<std::string> GetEnvironment(const std::string& name) {
  return platform::EnvironmentVariable(name.c_str());
}

void UseHermeticSettings() {
  // An empty list: no settings file is looked for anywhere.
  SetEnvironment("ZELMAIL_TEST_SETTINGS_PATHS", std::string());
  SetEnvironment("ZELMAIL_CONFIG", std::nullopt);
  SetEnvironment("ZELMAIL_LOG", std::nullopt);
}

}  // namespace zel::test
