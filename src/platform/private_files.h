// SPDX-License-Identifier: MIT
// Files of the user's own: reading the settings file, and writing whole
// files into a folder that only the user controls (the dead letters). Every
// path is opened as if an attacker chose it. Any thread may call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zel::platform {

// How reading a settings file went: a file that is not there is no
// mistake (the next place is looked at); one that is there but cannot be
// used is.
enum class SettingsFileRead {
  kRead,
  kMissing,   // nothing at the path (nor a folder on the way to it)
  kUnusable,  // `why` says what is wrong with what is there
  // There, but out of reach for now for a cause that passes (descriptors,
  // memory, an interrupted or failing read): reading again may succeed.
  kPassing,
};

// The whole file at `path`, when it is a regular file (a FIFO or a device
// is never waited on, nor read), of at most `limit` bytes and, on POSIX,
// owned by the user or by root and writable by nobody else. `sharedRead`
// tells whether users other than its owner may read it (group or others on
// POSIX; never set on Windows, whose folder rights this does not judge).
SettingsFileRead ReadSettingsFile(const std::string& path, std::size_t limit, std::string& out,
                                  std::string& why, bool& sharedRead);

// Whether `path` names the same file from any working folder ("/..." on
// POSIX; on Windows "C:\...", "C:/...", "\\server\share\..." or one
// rooted on the current drive, "\..." or "/...").
bool IsAbsolutePath(std::string_view path);

// Makes `directory` (mode 0700) unless it exists, and checks that it is a
// real folder, not a link, owned by the user and writable by nobody else.
// false, with the reason in `why`, when it is not such a folder.
bool PreparePrivateDirectory(const std::string& directory, std::string& why);

// Writes `bytes` as `directory`/`name` (mode 0600): first under a hidden
// temporary name, then renamed, so a reader never sees half a file. An
// existing file of that name is never replaced (`exists` is set then). The
// folder is checked as PreparePrivateDirectory does. false with `why`.
bool WriteFileAtomically(const std::string& directory, const std::string& name,
                         std::string_view bytes, std::string& why, bool& exists);

// Replaces `directory`/`name` with `bytes` (mode 0600): written under a
// hidden temporary name and renamed over the old one, so a reader sees the
// old file or the new one, whole. The folder is checked as
// PreparePrivateDirectory does. false with `why`.
bool ReplaceFileAtomically(const std::string& directory, const std::string& name,
                           std::string_view bytes, std::string& why);

// Reads `directory`/`name`, at most `limit` bytes, where the folder passes
// PreparePrivateDirectory's checks and the file is a regular one (no link)
// of the user's that nobody else may read or write. false with `why`;
// `missing` tells a file that is not there at all.
bool ReadPrivateFile(const std::string& directory, const std::string& name, std::size_t limit,
                     std::string& out, std::string& why, bool& missing);

// The names of the plain files in `directory` that end in `suffix`, hidden
// ones (".name") left out, sorted. Empty when it cannot be read.
std::vector<std::string> ListFiles(const std::string& directory, std::string_view suffix);

// Removes the hidden temporary files ("." + name + ... ".tmp" or ".new")
// that writers of `directory` leave when they are killed mid-write, once
// they are older than `age` seconds: no writer takes that long, so none is
// still at work on them. The number removed.
unsigned RemoveStaleTemporaries(const std::string& directory, long long age);

// One file of a folder that several processes share (the spool), held by
// this process alone while it works on it. The claim is an exclusive lock
// on the file (flock on POSIX, LockFileEx on Windows), which the system
// lets go when the process ends however it ends: a claim of a process that
// died is free again at once. Every change keeps the file whole under its
// name: a new version is written aside, flushed, locked and renamed over
// it, and the claim moves with it. Owned and used by one thread at a time.
class ClaimedFile {
 public:
  ClaimedFile() = default;
  ~ClaimedFile() { Release(); }
  ClaimedFile(ClaimedFile&& other) noexcept;
  ClaimedFile& operator=(ClaimedFile&& other) noexcept;
  ClaimedFile(const ClaimedFile&) = delete;
  ClaimedFile& operator=(const ClaimedFile&) = delete;

  // Claims `directory`/`name` without waiting: the folder checked as
  // PreparePrivateDirectory does, the file opened without following a
  // link, locked, and then checked to be still the file the name gives
  // (another process may have replaced or removed it meanwhile). false,
  // with `busy` set when another process holds it or it is gone.
  bool Claim(const std::string& directory, const std::string& name, bool& busy, std::string& why);
  // A new file `directory`/`name` (0600) holding `bytes`, claimed from its
  // first moment; an existing file of that name is never replaced.
  bool Create(const std::string& directory, const std::string& name, std::string_view bytes,
              std::string& why);
  // The whole file as it is now, when it holds at most `limit` bytes; a
  // larger one is refused without being read.
  bool Read(std::string& out, std::size_t limit, std::string& why) const;
  // New contents for the file, whole or not at all.
  bool Replace(std::string_view bytes, std::string& why);
  // Removes the file; the claim ends either way.
  bool Remove(std::string& why);
  // Moves the file under its name into `directory` (on the same file
  // system, checked as PreparePrivateDirectory does); the claim ends.
  bool MoveInto(const std::string& directory, std::string& why);
  // Lets go of the file, which stays as it is.
  void Release();

  bool Held() const { return handle_ != kNone; }
  const std::string& Name() const { return name_; }

 private:
  static constexpr std::intptr_t kNone = -1;
  std::intptr_t handle_ = kNone;  // the system's open file, locked
  std::string directory_;
  std::string name_;
};

// Moving hands the claim on; the same on every system.
inline ClaimedFile::ClaimedFile(ClaimedFile&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)),
      directory_(std::move(other.directory_)),
      name_(std::move(other.name_)) {}

inline ClaimedFile& ClaimedFile::operator=(ClaimedFile&& other) noexcept {
  if (this != &other) {
    Release();
    handle_ = std::exchange(other.handle_, kNone);
    directory_ = std::move(other.directory_);
    name_ = std::move(other.name_);
  }
  return *this;
}

// `directory` and `name` joined with the system's separator.
std::string JoinPath(const std::string& directory, const std::string& name);

}  // namespace zel::platform
