#include <windows.h>

#include <cstdlib>

#include "support/environment.h"

namespace zel::test {

void SetEnvironment(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
  // The C runtime's copy too, for this program's own getenv.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
}

std::optional<std::string> GetEnvironment(const std::string& name) {
  ::SetLastError(ERROR_SUCCESS);
  const DWORD size = ::GetEnvironmentVariableA(name.c_str(), nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::string value(size, '\0');
  const DWORD n = ::GetEnvironmentVariableA(name.c_str(), value.data(), size);
  value.resize(n < size ? n : 0);
  return value;
}

}  // namespace zel::test
