// SPDX-License-Identifier: MIT

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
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

// Text mode would turn CRLF into LF and stop at a Ctrl-Z byte. The mode has to change before the
// first read, as main does for the body and the secret.
void UseBinaryStdin() { ::_setmode(::_fileno(stdin), _O_BINARY); }

void SetEnvironment(const char* name, const std::string& value) {
  ::SetEnvironmentVariableA(name, value.c_str());
}


std::string MakeTemporaryFile() {
  char folder[MAX_PATH + 1] = {};
  char path[MAX_PATH + 1] = {};
  // Given 0 as its number, GetTempFileNameA picks an unused name and creates the file, so the name
  // is already taken when this returns.
  if (::GetTempPathA(MAX_PATH, folder) == 0 || ::GetTempFileNameA(folder, "zel", 0, path) == 0) return {};
  return path;
}

bool OverwriteFile(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  HANDLE file = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  // The cast cuts the size to 32 bits, but written is compared with the full size, so input too
  // large for one call gives false and not a shortened file.
  const bool ok = ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) != 0 &&
                  written == bytes.size() && ::FlushFileBuffers(file) != 0;
  ::CloseHandle(file);
  // The handle is closed before this, as it was opened with no sharing and the move could not get
  // at the file otherwise.
  if (ok && ::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return true;
  ::DeleteFileA(temporary.c_str());
  return false;
}

// Windows keeps a user's files private through the ACLs its folders
// inherit, as the library's dead-letter folder does: the checks here are
// that neither the folder nor the file is a link (a reparse point).
bool ListKeptFiles(const std::string& path, std::vector<std::string>& files, std::string& why) {
  files.clear();
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    why = "cannot find it: error " + std::to_string(::GetLastError());
    return false;
  }
  // The attributes are the link's own, not its target's. A junction also carries the directory
  // bit, so this test has to come before that one.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    why = "a link";
    return false;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    files.push_back(path);
    return true;
  }
  WIN32_FIND_DATAA found{};
  const std::string folder = path + (path.back() == '\\' || path.back() == '/' ? "" : "\\");
  HANDLE search = ::FindFirstFileA((folder + "*.eml").c_str(), &found);
  // No match gives no handle: a folder without kept mails is a success with an empty list.
  if (search == INVALID_HANDLE_VALUE) return true;
  do {
    if (found.cFileName[0] != '.') files.push_back(folder + found.cFileName);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  std::sort(files.begin(), files.end());
  return true;
}

bool ReadKeptFile(const std::string& path, std::size_t limit, std::string& text, std::string& why) {
  text.clear();
  // The reparse flag opens a link itself, not its target, so the check below can see it. Sharing
  // for reads alone keeps others from writing the file meanwhile.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = "cannot open it: error " + std::to_string(::GetLastError());
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = ::GetFileInformationByHandle(file, &info) != 0 && ::GetFileType(file) == FILE_TYPE_DISK;
  if (!ok || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    why = "a link or not a regular file";
    ok = false;
  }
  char buffer[65536];
  DWORD n = 0;
  // A read that succeeds with n at 0 is the end of the file and leaves ok true; a failed one sets
  // ok to false and ends the loop too.
  while (ok && (ok = ::ReadFile(file, buffer, sizeof buffer, &n, nullptr) != 0) && n > 0) {
    if (text.size() + n > limit) {
      why = "larger than " + std::to_string(limit) + " bytes";
      ok = false;
      break;
    }
    text.append(buffer, n);
  }
  // A reason set above is kept. why is not cleared on entry, so the caller has to pass it empty
  // for this message to appear.
  if (!ok && why.empty()) why = "cannot read it: error " + std::to_string(::GetLastError());
  ::CloseHandle(file);
  return ok;
}

bool RemoveFile(const std::string& path) { return ::DeleteFileA(path.c_str()) != 0; }

}  // namespace zelmail_send
