#include "support/environment.h"

namespace zel::test {

void UseHermeticSettings() {
  // An empty list: no settings file is looked for anywhere.
  SetEnvironment("ZELMAIL_TEST_SETTINGS_PATHS", std::string());
  SetEnvironment("ZELMAIL_CONFIG", std::nullopt);
  SetEnvironment("ZELMAIL_LOG", std::nullopt);
}

}  // namespace zel::test
