// SPDX-License-Identifier: MIT

#include <cstdlib>

#include "support/environment.h"

namespace zel::test {

// Changes the process's environment block: nullopt removes the variable, "" keeps it with an empty
// value.
void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

}  // namespace zel::test
