// SPDX-License-Identifier: MIT

#include "platform/process_environment.h"

#include <windows.h>

namespace zel::platform {

std::uint32_t ProcessId() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

// Windows has no fork: a process id is not given out again while the
// process lives.
std::uint32_t ForkCount() { return 0; }
std::uint64_t ProcessIdentity() { return ProcessId(); }

// From the process's own block rather than the C runtime's copy, which this
// module's runtime took at load and which the host's runtime does not update.
std::optional<std::string> EnvironmentVariable(const char* name) {
  ::SetLastError(ERROR_SUCCESS);
  const DWORD size = ::GetEnvironmentVariableA(name, nullptr, 0);
  if (size == 0) {
    if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::string value(size, '\0');
  const DWORD n = ::GetEnvironmentVariableA(name, value.data(), size);
  value.resize(n < size ? n : 0);
  return value;
}

namespace {

// The folder of the module holding this code: the DLL, not the host.
std::string OwnModuleFolder() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&OwnModuleFolder), &module))
    return {};
  char path[MAX_PATH + 1] = {};
  const DWORD n = ::GetModuleFileNameA(module, path, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return {};
  std::string folder(path, n);
  const std::size_t slash = folder.find_last_of("\\/");
  return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

}  // namespace

std::vector<std::string> SettingsSearchList(std::vector<std::string>& /*notes*/, const std::string& libraryPath) {
  std::vector<std::string> list;
  const std::size_t slash = libraryPath.find_last_of("\\/");
  const std::string folder = libraryPath.empty() ? OwnModuleFolder()
                             : slash == std::string::npos ? std::string(".")
                                                          : libraryPath.substr(0, slash);
  if (!folder.empty()) list.push_back(folder + "\\ZELMail.ini");
  return list;
}

char PathListSeparator() { return ';'; }

}  // namespace zel::platform
