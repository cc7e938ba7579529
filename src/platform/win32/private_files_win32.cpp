// SPDX-License-Identifier: MIT
// Windows keeps a user's files private through the ACLs its folders
// inherit: the checks here are that the folder is a real one (no reparse
// point) and that the file appears whole, under its final name, at once.
#include "platform/private_files.h"

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <utility>

namespace zel::platform {
namespace {

// Reads, writes, lists and claims files in a user's folder through Win32 calls, with the cause of
// a failure put in words in why. Writers fill a dot-named temporary in the target's own folder,
// flush it and then rename it, so the final name never shows half a file. ListFiles passes over
// dot names, and RemoveStaleTemporaries sweeps the .tmp and .new ones left behind. A ClaimedFile
// begins with Claim or Create, which lock a side file and keep its handle; Read, Replace, Remove
// and MoveInto need that handle, and the last two give it up.
std::string Reason(const char* what) { return std::string(what) + ": error " + std::to_string(::GetLastError()); }

// A settings file out of reach for a cause that passes: handles or memory
// run out, another program holding it without sharing, a device's hiccup.
bool Passes(DWORD error) {
  switch (error) {
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_IO_DEVICE:
      return true;
    // Access denied lands here too, so ReadSettingsFile calls a folder or a forbidden file
    // unusable rather than worth another try.
    default:
      return false;
  }
}

// Makes the folder when it is not there, so even callers that only read or list may leave a new,
// empty one. Only the last part of the path is made; its parent must exist.
bool CheckFolder(const std::string& directory, std::string& why) {
  if (directory.empty()) {
    why = "no folder named";
    return false;
  }
  // "Already exists" is no failure yet: a plain file of that name gives the same error, and the
  // attributes below tell the two apart.
  if (!::CreateDirectoryA(directory.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
    why = Reason("cannot make it");
    return false;
  }
  const DWORD attributes = ::GetFileAttributesA(directory.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    why = "not a folder";
    return false;
  }
  // A junction or a folder link carries the directory attribute as well and passes the test above.
  // The attributes are those of the link itself, not of its target, so it is caught here.
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    why = "a link, not a folder";
    return false;
  }
  return true;
}

}  // namespace

// The result is what counts, not out: a read that fails or outgrows the limit midway leaves the
// part already read in out.
SettingsFileRead ReadSettingsFile(const std::string& path, std::size_t limit, std::string& out,
                                  std::string& why, bool& sharedRead) {
  out.clear();
  sharedRead = false;
  // A folder cannot be opened this way (access denied): it is what is
  // there, unusable, as is anything that is not a file on a disk.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    why = Reason("cannot open it");
    // No file and no folder on the way to it are both plain absence, kept apart from a file that
    // is there but cannot be used.
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return SettingsFileRead::kMissing;
    return Passes(error) ? SettingsFileRead::kPassing : SettingsFileRead::kUnusable;
  }
  SettingsFileRead result = SettingsFileRead::kRead;
  LARGE_INTEGER size{};
  if (::GetFileType(file) != FILE_TYPE_DISK) {
    why = "not a regular file";
    result = SettingsFileRead::kUnusable;
  } else if (!::GetFileSizeEx(file, &size) || static_cast<unsigned long long>(size.QuadPart) > limit) {
    why = "larger than " + std::to_string(limit) + " bytes";
    result = SettingsFileRead::kUnusable;
  }
  char buffer[4096];
  DWORD n = 0;
  // Entered only if the checks above left kRead standing; otherwise control falls straight to the
  // close, so the handle is closed on each path.
  while (result == SettingsFileRead::kRead) {
    if (!::ReadFile(file, buffer, sizeof buffer, &n, nullptr)) {
      const DWORD error = ::GetLastError();
      why = Reason("cannot read it");
      result = Passes(error) ? SettingsFileRead::kPassing : SettingsFileRead::kUnusable;
    } else if (n == 0) {
      break;
    } else if (out.append(buffer, n).size() > limit) {  // it may grow while it is read
      why = "larger than " + std::to_string(limit) + " bytes";
      result = SettingsFileRead::kUnusable;
    }
  }
  ::CloseHandle(file);
  return result;
}

// "C:\x" and "C:/x" pass; "C:x" does not, since it is relative to the working folder of drive C.
// An empty path is not absolute.
bool IsAbsolutePath(std::string_view path) {
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  if (path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) != 0 && path[1] == ':' &&
      slash(path[2]))
    return true;
  // "\\server\share\..." and "\folder\...", which is rooted on the drive of the moment: no working
  // folder changes it.
  return !path.empty() && slash(path[0]);
}

bool PreparePrivateDirectory(const std::string& directory, std::string& why) {
  return CheckFolder(directory, why);
}

// Creates a file and never replaces one. exists becomes true only when the final name was taken;
// with other failures it stays false. Empty bytes skip the write loop and give an empty file.
bool WriteFileAtomically(const std::string& directory, const std::string& name,
                         std::string_view bytes, std::string& why, bool& exists) {
  exists = false;
  // The leading dot is kept for temporaries and lock files, and refusing it also shuts out "." and
  // "..". Without separators the file cannot land in another folder.
  if (name.empty() || name[0] == '.' || name.find_first_of("\\/") != std::string::npos) {
    why = "bad file name";
    return false;
  }
  if (!CheckFolder(directory, why)) return false;
  const std::string temporary = JoinPath(directory, "." + name + ".tmp");
  const std::string final = JoinPath(directory, name);
  // CREATE_NEW together with a temporary name that depends only on the file's name lets one writer
  // in at a time: a second one for the same name fails here, as it does on a leftover until that
  // is removed.
  HANDLE file = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = Reason("cannot create the file");
    return false;
  }
  bool ok = true;
  while (ok && !bytes.empty()) {
    DWORD n = 0;
    // WriteFile takes its length as a DWORD, so a large view goes out in pieces of at most 1 GiB:
    // 2.5 GiB is written as 1, 1 and 0.5. What a call did not take stays in bytes for the next
    // round.
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    // A call that succeeds but writes nothing counts as a failure; otherwise the loop would never
    // end.
    ok = ::WriteFile(file, bytes.data(), chunk, &n, nullptr) != 0 && n > 0;
    if (ok) bytes.remove_prefix(n);
  }
  // Flushed before the rename, so that the final name does not reach the disk ahead of the
  // content.
  ok = ok && ::FlushFileBuffers(file) != 0;
  ::CloseHandle(file);
  if (!ok) {
    why = Reason("cannot write the file");
    ::DeleteFileA(temporary.c_str());
    return false;
  }
  // Without MOVEFILE_REPLACE_EXISTING a file already there stays.
  if (!::MoveFileExA(temporary.c_str(), final.c_str(), MOVEFILE_WRITE_THROUGH)) {
    exists = ::GetLastError() == ERROR_ALREADY_EXISTS || ::GetLastError() == ERROR_FILE_EXISTS;
    why = Reason("cannot give the file its name");
    ::DeleteFileA(temporary.c_str());
    return false;
  }
  return true;
}

namespace {

// The rule for claimed entries. The colon is refused as well, since it would name a drive or an
// alternate stream of another file.
bool PlainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find_first_of("\\/:") == std::string::npos;
}

// Windows (and Wine) will not rename a file over one that is open, so the
// claim is not held on the entry itself but on a lock file beside it,
// ".NAME.claim", which is never replaced: the entry is opened only for a
// moment to be read, and replaced whole by a rename. Entry names are never
// used twice, so a lock file left behind claims nothing.
std::string ClaimName(const std::string& name) { return "." + name + ".claim"; }

// Sharing everything lets rivals open the lock file and learn from the byte lock that it is taken.
// Sharing deletion lets the holder delete the lock file while its own handle is still open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The claim: the lock file's first byte, locked without waiting; null when
// another process holds it (`busy`) or the file cannot be had.
HANDLE LockClaim(const std::string& directory, const std::string& name, bool& busy, std::string& why) {
  busy = false;
  // OPEN_ALWAYS makes the lock file on the first claim and reuses it later. A link standing in its
  // place is opened itself and not followed.
  HANDLE file = ::CreateFileA(JoinPath(directory, ClaimName(name)).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE,
                              kShareAll, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    busy = ::GetLastError() == ERROR_ACCESS_DENIED;  // a lock file being removed
    why = Reason("cannot open its claim");
    return nullptr;
  }
  // All zero means offset 0. The lock file is empty, but Windows allows a lock on a range past the
  // end of a file.
  OVERLAPPED at{};
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) == 0) {
    busy = true;
    why = "claimed by another process";
    ::CloseHandle(file);
    return nullptr;
  }
  return file;
}

// Missing, unreadable, a folder and a link all answer false alike.
bool PlainFileThere(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0;
}

// `bytes` as a new file beside `name`, flushed; its path, or empty with `why`.
std::string WriteAside(const std::string& directory, const std::string& name, std::string_view bytes,
                       std::string& why) {
  // For "a.eml" in process 1234 this is ".a.eml.1234.new": the process id keeps two processes from
  // sharing one file, the dot hides it from ListFiles, and the tail lets RemoveStaleTemporaries
  // find it.
  const std::string aside = JoinPath(directory, "." + name + "." + std::to_string(::GetCurrentProcessId()) + ".new");
  ::DeleteFileA(aside.c_str());  // a leftover of a process with this id that died
  HANDLE file = ::CreateFileA(aside.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = Reason("cannot create the file");
    return {};
  }
  bool ok = true;
  while (ok && !bytes.empty()) {
    DWORD n = 0;
    const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
    ok = ::WriteFile(file, bytes.data(), chunk, &n, nullptr) != 0 && n > 0;
    if (ok) bytes.remove_prefix(n);
  }
  ok = ok && ::FlushFileBuffers(file) != 0;
  // Worded before the close and the delete below, either of which may set another last error.
  if (!ok) why = Reason("cannot write the file");
  ::CloseHandle(file);
  if (!ok) {
    ::DeleteFileA(aside.c_str());
    return {};
  }
  return aside;
}

HANDLE AsHandle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

}  // namespace

// age is in seconds, measured from the last write; a file exactly that old stays. Returns how many
// were deleted, and one that cannot be deleted is passed over without a word.
unsigned RemoveStaleTemporaries(const std::string& directory, long long age) {
  std::string why;
  if (!CheckFolder(directory, why)) return 0;
  FILETIME nowTime{};
  ::GetSystemTimeAsFileTime(&nowTime);
  const auto ticks = [](const FILETIME& t) {
    return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  // File times count units of 100 nanoseconds, ten million to the second: an age of 60 becomes a
  // span of 600,000,000.
  const unsigned long long now = ticks(nowTime), span = static_cast<unsigned long long>(age) * 10000000ull;
  std::vector<std::string> stale;
  WIN32_FIND_DATAA found{};
  HANDLE search = ::FindFirstFileA(JoinPath(directory, ".*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    const std::string name = found.cFileName;
    const auto endsWith = [&name](std::string_view tail) {
      // Strictly longer than the tail, so a file named just ".tmp" is not taken for a temporary.
      return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The first comparison of times guards the second: with a write time later than now, the
    // unsigned difference would wrap to a huge age and a fresh file would be deleted. Lock files
    // ending in ".claim" match neither tail and stay.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        name.size() > 1 && name[0] == '.' && (endsWith(".tmp") || endsWith(".new")) &&
        now > ticks(found.ftLastWriteTime) && now - ticks(found.ftLastWriteTime) > span)
      stale.push_back(name);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  unsigned removed = 0;
  // Deleted only after the search is closed, so the listing is not changed while it is being
  // walked.
  for (const std::string& name : stale) removed += ::DeleteFileA(JoinPath(directory, name).c_str()) != 0 ? 1 : 0;
  return removed;
}

// An empty suffix matches every plain file without a leading dot. A folder that fails its check
// gives an empty list, the same as one with no matches.
std::vector<std::string> ListFiles(const std::string& directory, std::string_view suffix) {
  std::vector<std::string> names;
  std::string why;
  if (!CheckFolder(directory, why)) return names;
  WIN32_FIND_DATAA found{};
  HANDLE search = ::FindFirstFileA(JoinPath(directory, "*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return names;
  do {
    const std::string name = found.cFileName;
    // The length test must come before the comparison, whose start would wrap below zero for a
    // name shorter than the suffix.
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
        name.empty() || name[0] == '.' || name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    names.push_back(name);
  } while (::FindNextFileA(search, &found));
  ::FindClose(search);
  std::sort(names.begin(), names.end());
  return names;
}

// May be called with nothing held. Windows closes the handles of a process that ends, so a crash
// frees the claim as well.
void ClaimedFile::Release() {
  if (handle_ != kNone) ::CloseHandle(AsHandle(handle_));  // the lock goes with it
  handle_ = kNone;
}

bool ClaimedFile::Claim(const std::string& directory, const std::string& name, bool& busy, std::string& why) {
  // An object holds one claim at a time, and the earlier one is gone even if this call then fails.
  Release();
  busy = false;
  if (!PlainName(name)) {
    why = "bad file name";
    return false;
  }
  if (!CheckFolder(directory, why)) return false;
  HANDLE claim = LockClaim(directory, name, busy, why);
  if (claim == nullptr) return false;
  // The holder before us may have removed or moved it before letting go.
  if (!PlainFileThere(JoinPath(directory, name))) {
    // Reported as busy, like a claim held elsewhere. OPEN_ALWAYS may just have made this lock file
    // for an entry that is gone, so it is deleted while still locked.
    busy = true;
    why = "removed meanwhile";
    ::DeleteFileA(JoinPath(directory, ClaimName(name)).c_str());
    ::CloseHandle(claim);
    return false;
  }
  handle_ = reinterpret_cast<std::intptr_t>(claim);
  directory_ = directory;
  name_ = name;
  return true;
}

bool ClaimedFile::Create(const std::string& directory, const std::string& name, std::string_view bytes,
                         std::string& why) {
  Release();
  if (!PlainName(name)) {
    why = "bad file name";
    return false;
  }
  if (!CheckFolder(directory, why)) return false;
  bool busy = false;
  // Claimed before the entry appears, so no other process can list the new file and claim it
  // first. There is no out parameter for busy, so a caller sees a rival only in why.
  HANDLE claim = LockClaim(directory, name, busy, why);
  if (claim == nullptr) return false;
  const std::string aside = WriteAside(directory, name, bytes, why);
  // Without MOVEFILE_REPLACE_EXISTING a file already there stays.
  if (aside.empty() || !::MoveFileExA(aside.c_str(), JoinPath(directory, name).c_str(), MOVEFILE_WRITE_THROUGH)) {
    if (!aside.empty()) {
      why = Reason("cannot give the file its name");
      ::DeleteFileA(aside.c_str());
    }
    ::CloseHandle(claim);
    return false;
  }
  // From here the object owns the handle. The folder and name are kept with it, as the later
  // methods build their paths from them.
  handle_ = reinterpret_cast<std::intptr_t>(claim);
  directory_ = directory;
  name_ = name;
  return true;
}

bool ClaimedFile::Read(std::string& out, std::size_t limit, std::string& why) const {
  out.clear();
  if (handle_ == kNone) {
    why = "not claimed";
    return false;
  }
  HANDLE file = ::CreateFileA(JoinPath(directory_, name_).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = Reason("cannot open it");
    return false;
  }
  LARGE_INTEGER size{};
  bool ok = ::GetFileSizeEx(file, &size) != 0;
  if (!ok) why = Reason("cannot read");
  // Empties out as well, so content over the limit is never handed back in part.
  const auto tooLarge = [&] {
    why = "larger than " + std::to_string(limit) + " bytes";
    out.clear();
    ok = false;
  };
  if (ok && static_cast<unsigned long long>(size.QuadPart) > limit) tooLarge();
  char buffer[16384];
  DWORD n = 0;
  // ok takes the result of each read: a failed read ends the loop with ok false, while the end of
  // the file is a success with n at 0 and leaves it true.
  while (ok && (ok = ::ReadFile(file, buffer, sizeof buffer, &n, nullptr) != 0) && n > 0) {
    // Grown since it was looked at: the bound holds all the same.
    if (out.size() + n > limit) {
      tooLarge();
      break;
    }
    out.append(buffer, n);
  }
  if (!ok && why.empty()) why = Reason("cannot read");
  ::CloseHandle(file);
  return ok;
}

// The claim outlives this call whether it succeeds or fails, so a holder may read and replace
// again and again. On failure the old content stays in place.
bool ClaimedFile::Replace(std::string_view bytes, std::string& why) {
  if (handle_ == kNone) {
    why = "not claimed";
    return false;
  }
  if (!CheckFolder(directory_, why)) return false;
  const std::string aside = WriteAside(directory_, name_, bytes, why);
  if (aside.empty()) return false;
  if (!::MoveFileExA(aside.c_str(), JoinPath(directory_, name_).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    why = Reason("cannot give the file its name");
    ::DeleteFileA(aside.c_str());
    return false;
  }
  return true;
}

bool ClaimedFile::Remove(std::string& why) {
  if (handle_ == kNone) {
    why = "not claimed";
    return false;
  }
  // Removed while still claimed: whoever claims it next finds it gone.
  const bool removed = ::DeleteFileA(JoinPath(directory_, name_).c_str()) != 0;
  if (!removed) why = Reason("cannot remove it");
  // The handle is still open, so the lock file vanishes only with the Release below; until then a
  // rival's open is refused and LockClaim reports busy. If the entry could not be removed, its
  // lock file stays too.
  if (removed) ::DeleteFileA(JoinPath(directory_, ClaimName(name_)).c_str());
  Release();
  return removed;
}

// The claim ends here even when the move fails, and the file arrives in its new folder unclaimed.
bool ClaimedFile::MoveInto(const std::string& directory, std::string& why) {
  if (handle_ == kNone) {
    why = "not claimed";
    return false;
  }
  bool moved = false;
  if (CheckFolder(directory, why)) {
    // Neither replacing nor copying is allowed: a file of that name in the target folder makes the
    // move fail, and so does a target on another volume.
    moved = ::MoveFileExA(JoinPath(directory_, name_).c_str(), JoinPath(directory, name_).c_str(),
                          MOVEFILE_WRITE_THROUGH) != 0;
    if (!moved) why = Reason("cannot move it");
    if (moved) ::DeleteFileA(JoinPath(directory_, ClaimName(name_)).c_str());
  }
  Release();
  return moved;
}

// Takes no claim: when two processes replace the same file, the later rename wins.
bool ReplaceFileAtomically(const std::string& directory, const std::string& name,
                           std::string_view bytes, std::string& why) {
  if (name.empty() || name[0] == '.' || name.find_first_of("\\/") != std::string::npos) {
    why = "bad file name";
    return false;
  }
  if (!CheckFolder(directory, why)) return false;
  const std::string temporary = JoinPath(directory, "." + name + "." + std::to_string(::GetCurrentProcessId()) + ".tmp");
  const std::string final = JoinPath(directory, name);
  // CREATE_ALWAYS overwrites a leftover of an earlier process that had the same id, where
  // CREATE_NEW would fail on it.
  HANDLE file = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    why = Reason("cannot create the file");
    return false;
  }
  DWORD n = 0;
  // One call has to take everything: content of 1 GiB or more is refused unwritten, and a short
  // write is a failure. Empty bytes pass, with n and the size both 0.
  bool ok = bytes.size() < (1u << 30) &&
            ::WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) != 0 && n == bytes.size() &&
            ::FlushFileBuffers(file) != 0;
  ::CloseHandle(file);
  if (!ok) {
    why = Reason("cannot write the file");
    ::DeleteFileA(temporary.c_str());
    return false;
  }
  if (!::MoveFileExA(temporary.c_str(), final.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    why = Reason("cannot give the file its name");
    ::DeleteFileA(temporary.c_str());
    return false;
  }
  return true;
}

// missing is true only when the folder is sound and the file is not in it, so a caller can tell a
// first run from a file it may not read.
bool ReadPrivateFile(const std::string& directory, const std::string& name, std::size_t limit,
                     std::string& out, std::string& why, bool& missing) {
  missing = false;
  if (!CheckFolder(directory, why)) return false;
  const std::string path = JoinPath(directory, name);
  // Sharing only reads makes this fail while another handle has the file open for writing. A link
  // is opened itself, so that the check below can see it.
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    missing = ::GetLastError() == ERROR_FILE_NOT_FOUND;
    why = Reason("cannot open it");
    return false;
  }
  // Asked of the open handle and not of the path, so the answer is about the very file that is
  // read next.
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = ::GetFileInformationByHandle(file, &info) != 0;
  if (!ok || (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    why = "not a regular file";
    ok = false;
  } else if (info.nFileSizeHigh != 0 || info.nFileSizeLow > limit) {
    why = "larger than " + std::to_string(limit) + " bytes";
    ok = false;
  }
  out.clear();
  char buffer[4096];
  DWORD n = 0;
  while (ok && (ok = ::ReadFile(file, buffer, sizeof buffer, &n, nullptr) != 0) && n > 0) {
    out.append(buffer, n);
    // The file may have grown since its size was taken. The piece that crosses the limit is
    // already in out, so out counts only when this returns true.
    if (out.size() > limit) {
      why = "larger than " + std::to_string(limit) + " bytes";
      ok = false;
    }
  }
  if (!ok && why.empty()) why = Reason("cannot read");
  ::CloseHandle(file);
  return ok;
}

// "C:\a" and "b" give "C:\a\b"; "C:\" and "b" give "C:\b" with no doubled separator. An empty
// folder gives the bare name, relative to the working folder.
std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '\\' || directory.back() == '/') return directory + name;
  return directory + "\\" + name;
}

}  // namespace zel::platform
