// SPDX-License-Identifier: MIT

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include "host_os.h"

namespace zelmail_send {

// ZELMail.dll is installed next to the programs that use it, and
// LoadLibraryA looks in this program's folder first.
std::string DefaultLibraryPath() { return "ZELMail.dll"; }

void* LoadLibraryByPath(const std::string& path, std::string& error) {
  HMODULE library = ::LoadLibraryA(path.c_str());
  if (library == nullptr) error = "error " + std::to_string(::GetLastError());
  return reinterpret_cast<void*>(library);
}

void* FindExport(void* library, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(library), name));
}

void UnloadLibrary(void* library) { ::FreeLibrary(static_cast<HMODULE>(library)); }

void SleepMilliseconds(unsigned milliseconds) { ::Sleep(milliseconds); }

void UseBinaryStdin() { ::_setmode(::_fileno(stdin), _O_BINARY); }

void SetEnvironment(const char* name, const std::string& value) {
  ::SetEnvironmentVariableA(name, value.c_str());
}

unsigned long ProcessId() { return ::GetCurrentProcessId(); }

std::string MakeTemporaryFile() {
  char folder[MAX_PATH + 1] = {};
  char path[MAX_PATH + 1] = {};
  if (::GetTempPathA(MAX_PATH, folder) == 0 || ::GetTempFileNameA(folder, "zel", 0, path) == 0) return {};
  return path;
}

bool OverwriteFile(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  HANDLE file = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  const bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
                  written == bytes.size() && ::FlushFileBuffers(file) != 0;
  ::CloseHandle(file);
  if (ok && ::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  ::DeleteFileA(temporary.c_str());
  return false;
}

}  // namespace zelmail_send
