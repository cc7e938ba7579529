// What zelmail-send needs from the operating system to act as a host:
// finding, loading and binding the library, and a plain sleep. One file per
// system implements it (host_os_posix.cpp, host_os_win32.cpp).
#pragma once

#include <string>

namespace zelmail_send {

// The library next to this program in a build or installed tree, else the
// bare name for the system's own search.
std::string DefaultLibraryPath();
// The loaded library, or null with `error` set.
void* LoadLibraryByPath(const std::string& path, std::string& error);
// The address of the export `name`, or null.
void* FindExport(void* library, const char* name);
void UnloadLibrary(void* library);
void SleepMilliseconds(unsigned milliseconds);
// Makes standard input deliver bytes unchanged (no newline translation).
void UseBinaryStdin();

}  // namespace zelmail_send
