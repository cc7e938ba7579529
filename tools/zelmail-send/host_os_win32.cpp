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

}  // namespace zelmail_send
