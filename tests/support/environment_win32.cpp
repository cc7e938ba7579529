#include <windows.h>

#include <cstdlib>

#include "support/environment.h"

namespace zel::test {

void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  // The C runtime's copy too, for this program's own getenv.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

}  // namespace zel::test
