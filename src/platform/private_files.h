// SPDX-License-Identifier: MIT
// Files of the user's own: reading the settings file, and writing whole
// files into a folder that only the user controls (the dead letters). Every
// path is opened as if an attacker chose it. Any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace zel::platform {

// How reading a settings file went: a file that is not there is no
// mistake (the next place is looked at); one that is there but cannot be
// used is.
enum class SettingsFileRead {
  kRead,
  kMissing,   // nothing at the path (nor a folder on the way to it)
  kUnusable,  // `why` says what is wrong with what is there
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

// `directory` and `name` joined with the system's separator.
std::string JoinPath(const std::string& directory, const std::string& name);

}  // namespace zel::platform
