// SPDX-License-Identifier: MIT
// What zelmail-send needs from the operating system to act as a host:
// finding, loading and binding the library, its environment, and a few
// files of its own. One file per system implements it (host_os_posix.cpp,
// host_os_win32.cpp). Called from the program's one thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// Sets a variable in the process's own environment block, which the
// library reads when it starts.
void SetEnvironment(const char* name, const std::string& value);
// A new empty file of this user's in the temporary folder; empty on failure.
std::string MakeTemporaryFile();
// The kept mails --resend may read, checked as the library checks its
// dead-letter folder: `path` is a folder (its .eml files, in the order of
// their names) or one file in such a folder. The folder must be no link,
// the user's own and writable by nobody else, as only then can nobody but
// the user put a file there or swap one between the check and the read.
// false with `why` when it is not such a folder.
bool ListKeptFiles(const std::string& path, std::vector<std::string>& files, std::string& why);
// The whole file, bytes as they are, when it is a regular file (no link)
// of the user's own that nobody else may write, of at most `limit` bytes
// (a larger one is not read past it); false with `why`.
bool ReadKeptFile(const std::string& path, std::size_t limit, std::string& text, std::string& why);
bool RemoveFile(const std::string& path);
// Replaces the file at `path` with `bytes` (mode 0600) through a temporary
// name and a rename; false on failure.
bool OverwriteFile(const std::string& path, std::string_view bytes);

}  // namespace zelmail_send
