// SPDX-License-Identifier: MIT

#include <windows.h>

#include <cstdlib>

#include "support/environment.h"

namespace zel::test {

void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
  // The C runtime's copy first, for this program's own getenv: _putenv_s
  // with an empty value removes the variable from the process's block as
  // well, so the block, which the library reads, is set last.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
}

}  // namespace zel::test
