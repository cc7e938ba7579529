// SPDX-License-Identifier: MIT
// The folder is opened once without following links and everything after
// is done relative to that descriptor, so a folder swapped for a link
// between the check and the write cannot redirect the file.
#include "platform/private_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <utility>

namespace zel::platform {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// What errno says of a settings file that could not be opened or read:
// a cause that passes (the process's or the system's descriptors, memory,
// a signal, a device's hiccup) or one that stays until someone mends it.
SettingsFileRead Unreadable() {
  switch (errno) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EINTR:
    case EAGAIN:
    case EIO:
      return SettingsFileRead::kPassing;
    default:
      return SettingsFileRead::kUnusable;
  }
}

// The folder, opened and checked; -1 with `why`.
int OpenPrivateDirectory(const std::string& directory, std::string& why) {
  if (directory.empty()) {
    why = "no folder named";
    return -1;
  }
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    why = Reason("cannot make it");
    return -1;
  }
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ELOOP || errno == ENOTDIR ? "not a folder (or a link to one)" : Reason("cannot open it");
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    why = "not a folder";
  } else if (st.st_uid != ::geteuid()) {
    why = "not owned by this user";
  } else if ((st.st_mode & 022) != 0) {
    why = "writable by other users";
  } else {
    return fd;
  }
  ::close(fd);
  return -1;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool PlainName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.find('/') == std::string::npos;
}

// `bytes` in a new 0600 file `temporary` of the folder `dir`, on the disk
// before it gets its real name; false with `why`, and nothing left behind.
bool WriteTemporary(int dir, const std::string& temporary, std::string_view bytes, std::string& why) {
  Descriptor file(::openat(dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (file.get() < 0) {
    why = Reason("cannot create the file");
    return false;
  }
  if (!WriteAll(file.get(), bytes) || ::fsync(file.get()) != 0) {
    why = Reason("cannot write the file");
    ::unlinkat(dir, temporary.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace

SettingsFileRead ReadSettingsFile(const std::string& path, std::size_t limit, std::string& out,
                                  std::string& why, bool& sharedRead) {
  out.clear();
  sharedRead = false;
  // Links are followed (a file in /etc is often one that a package or a
  // configuration tool manages); what is judged is the file reached, through
  // the descriptor, never the path again. O_NONBLOCK: a FIFO put at the
  // path would hold the opening for ever; O_NOCTTY: a terminal named here
  // never becomes the host's.
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) {
    const bool missing = errno == ENOENT || errno == ENOTDIR;
    const SettingsFileRead unusable = Unreadable();
    why = Reason("cannot open it");
    return missing ? SettingsFileRead::kMissing : unusable;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    const SettingsFileRead unusable = Unreadable();
    why = Reason("cannot look at it");
    return unusable;
  }
  // As ssh asks of its files: the user's own or root's, and nobody else
  // may change what the library will trust.
  if (!S_ISREG(st.st_mode)) {
    why = "not a regular file";
  } else if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    why = "owned by another user (uid " + std::to_string(st.st_uid) + "), neither this one nor root";
  } else if ((st.st_mode & 022) != 0) {
    why = "writable by group or others (chmod go-w it)";
  } else if (static_cast<unsigned long long>(st.st_size) > limit) {
    why = "larger than " + std::to_string(limit) + " bytes";
  } else {
    why.clear();
  }
  if (!why.empty()) return SettingsFileRead::kUnusable;
  sharedRead = (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const SettingsFileRead unusable = Unreadable();
      why = Reason("cannot read it");
      return unusable;
    }
    if (n == 0) return SettingsFileRead::kRead;
    out.append(buffer, static_cast<std::size_t>(n));
    // It may grow while it is read.
    if (out.size() > limit) {
      why = "larger than " + std::to_string(limit) + " bytes";
      return SettingsFileRead::kUnusable;
    }
  }
}

bool IsAbsolutePath(std::string_view path) { return !path.empty() && path.front() == '/'; }

bool PreparePrivateDirectory(const std::string& directory, std::string& why) {
  Descriptor fd(OpenPrivateDirectory(directory, why));
  return fd.get() >= 0;
}

bool WriteFileAtomically(const std::string& directory, const std::string& name,
                         std::string_view bytes, std::string& why, bool& exists) {
  exists = false;
  if (!PlainName(name)) {
    why = "bad file name";
    return false;
  }
  Descriptor dir(OpenPrivateDirectory(directory, why));
  if (dir.get() < 0) return false;
  const std::string temporary = "." + name + ".tmp";
  if (!WriteTemporary(dir.get(), temporary, bytes, why)) return false;
  // A link, unlike a rename, never replaces a file already there.
  const bool linked = ::linkat(dir.get(), temporary.c_str(), dir.get(), name.c_str(), 0) == 0;
  if (!linked) {
    exists = errno == EEXIST;
    why = Reason("cannot give the file its name");
  }
  ::unlinkat(dir.get(), temporary.c_str(), 0);
  return linked;
}

namespace {

// A name for the new version of `name` that no other process writes: only
// the claimant writes one, and a dead claimant's is replaced.
std::string AsideName(const std::string& name) { return "." + name + "." + std::to_string(::getpid()) + ".new"; }

// `bytes` as a new file `aside` of `dir`, flushed and locked; -1 with `why`.
int WriteLockedAside(int dir, const std::string& aside, std::string_view bytes, std::string& why) {
  ::unlinkat(dir, aside.c_str(), 0);  // a leftover of a process with this id that died
  const int fd = ::openat(dir, aside.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    why = Reason("cannot create the file");
    return -1;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !WriteAll(fd, bytes) || ::fsync(fd) != 0) {
    why = Reason("cannot write the file");
    ::close(fd);
    ::unlinkat(dir, aside.c_str(), 0);
    return -1;
  }
  return fd;
}

}  // namespace

namespace {

bool IsTemporaryName(const std::string& name) {
  const auto endsWith = [&name](std::string_view tail) {
    return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  return name.size() > 1 && name[0] == '.' && name != ".." && (endsWith(".tmp") || endsWith(".new"));
}

}  // namespace

unsigned RemoveStaleTemporaries(const std::string& directory, long long age) {
  std::string why;
  const int fd = OpenPrivateDirectory(directory, why);
  if (fd < 0) return 0;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return 0;
  }
  const long long now = static_cast<long long>(::time(nullptr));
  std::vector<std::string> stale;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    struct stat st {};
    if (IsTemporaryName(name) && ::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(st.st_mode) && now - static_cast<long long>(st.st_mtime) > age)
      stale.push_back(name);
  }
  unsigned removed = 0;
  for (const std::string& name : stale) removed += ::unlinkat(::dirfd(dir), name.c_str(), 0) == 0 ? 1 : 0;
  ::closedir(dir);
  return removed;
}

std::vector<std::string> ListFiles(const std::string& directory, std::string_view suffix) {
  std::vector<std::string> names;
  std::string why;
  const int fd = OpenPrivateDirectory(directory, why);
  if (fd < 0) return names;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return names;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name[0] == '.' || name.size() < suffix.size() ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    struct stat st {};
    if (::fstatat(::dirfd(dir), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

// The descriptors that hold claims, one bit each. A child forked without
// exec shares each claim's lock with this process (flock belongs to the
// open file, not the process) and would keep the entries claimed after this
// process died; its fork handler closes its copies, as the named mutexes do
// with their lock files. Lock-free, so the handler finds the set whole
// whatever a thread of the parent was doing.
//
// The bits are in blocks, each made the first time a descriptor of its
// range is claimed and kept for the life of the process: block 0 holds
// 0..4095, block k the next 4096 << (k - 1) numbers, so that kBlocks of
// them reach every descriptor number there can be, and the set takes no
// more memory than a bit for each number up to the highest claimed.
using Bits = std::atomic<std::uint64_t>;
constexpr int kFirstBlockBits = 4096;
constexpr int kBlocks = 20;
static_assert((std::uint64_t{kFirstBlockBits} << (kBlocks - 1)) > static_cast<std::uint64_t>(INT_MAX),
              "the blocks reach every descriptor number");

constinit Bits firstBlock[kFirstBlockBits / 64] = {};
constinit std::atomic<Bits*> laterBlocks[kBlocks] = {};  // [0] unused: firstBlock

struct BitPlace {
  int block;
  int bit;  // within its block
};

int BlockStart(int block) { return block == 0 ? 0 : kFirstBlockBits << (block - 1); }
std::size_t BlockWords(int block) {
  return static_cast<std::size_t>(block == 0 ? kFirstBlockBits : kFirstBlockBits << (block - 1)) / 64;
}

BitPlace PlaceOf(int fd) {
  if (fd < kFirstBlockBits) return {0, fd};
  const int block = std::bit_width(static_cast<unsigned>(fd)) - std::bit_width(unsigned{kFirstBlockBits}) + 1;
  return {block, fd - BlockStart(block)};
}

Bits* Block(int block) { return block == 0 ? firstBlock : laterBlocks[block].load(); }

// False when `fd` has no block to be marked in and none could be made: the
// claim is then refused, a passing shortage of memory, rather than one a
// forked child would keep.
bool CanMarkClaim(int fd) {
  if (fd < 0) return false;
  const BitPlace place = PlaceOf(fd);
  if (Block(place.block) != nullptr) return true;
  Bits* made = new (std::nothrow) Bits[BlockWords(place.block)]();
  if (made == nullptr) return false;
  Bits* none = nullptr;
  // Another thread may have made it meanwhile: its block serves.
  if (!laterBlocks[place.block].compare_exchange_strong(none, made)) delete[] made;
  return true;
}

// After CanMarkClaim(fd).
void MarkClaim(int fd) {
  const BitPlace place = PlaceOf(fd);
  Block(place.block)[place.bit / 64].fetch_or(std::uint64_t{1} << (place.bit % 64));
}

// False when the descriptor was marked no more: a forked child's handler
// has closed it already, and its number may be another file's by now.
bool UnmarkClaim(int fd) {
  const BitPlace place = PlaceOf(fd);
  Bits* bits = Block(place.block);
  if (bits == nullptr) return false;
  const std::uint64_t bit = std::uint64_t{1} << (place.bit % 64);
  return (bits[place.bit / 64].fetch_and(~bit) & bit) != 0;
}

// The child's one thread: nothing else runs here.
void LetGoOfClaimsInChild() {
  for (int block = 0; block < kBlocks; ++block) {
    Bits* bits = Block(block);
    if (bits == nullptr) continue;
    for (std::size_t word = 0; word < BlockWords(block); ++word) {
      const std::uint64_t marked = bits[word].exchange(0);
      for (int bit = 0; bit < 64; ++bit)
        if ((marked >> bit) & 1) ::close(BlockStart(block) + static_cast<int>(word) * 64 + bit);
    }
  }
}

[[maybe_unused]] const bool kForkHandled = ::pthread_atfork(nullptr, nullptr, &LetGoOfClaimsInChild) == 0;

}  // namespace

void ClaimedFile::Release() {
  if (handle_ != kNone && UnmarkClaim(static_cast<int>(handle_)))
    ::close(static_cast<int>(handle_));  // the lock goes with it
  handle_ = kNone;
}

bool ClaimedFile::Claim(const std::string& directory, const std::string& name, bool& busy, std::string& why) {
  Release();
  busy = false;
  if (!PlainName(name)) {
    why = "bad file name";
    return false;
  }
  Descriptor dir(OpenPrivateDirectory(directory, why));
  if (dir.get() < 0) return false;
  // Opened as if another user had chosen the name: no link is followed, no
  // device or FIFO is waited on, and the file must be our own.
  const int fd = ::openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    busy = errno == ENOENT;
    why = Reason("cannot open it");
    return false;
  }
  struct stat held {};
  if (::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode) || held.st_uid != ::geteuid()) {
    why = "not a plain file of this user's";
    ::close(fd);
    return false;
  }
  if (!CanMarkClaim(fd)) {
    why = "cannot mark the claim: out of memory";
    ::close(fd);
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    busy = errno == EWOULDBLOCK;
    why = busy ? "claimed by another process" : Reason("cannot lock it");
    ::close(fd);
    return false;
  }
  // The holder before us may have replaced or removed it before letting go.
  struct stat named {};
  if (::fstatat(dir.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_ino != held.st_ino ||
      named.st_dev != held.st_dev) {
    busy = true;
    why = "replaced or removed meanwhile";
    ::close(fd);
    return false;
  }
  MarkClaim(fd);
  handle_ = fd;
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
  Descriptor dir(OpenPrivateDirectory(directory, why));
  if (dir.get() < 0) return false;
  const std::string aside = AsideName(name);
  const int fd = WriteLockedAside(dir.get(), aside, bytes, why);
  if (fd < 0) return false;
  if (!CanMarkClaim(fd)) {
    why = "cannot mark the claim: out of memory";
    ::close(fd);
    ::unlinkat(dir.get(), aside.c_str(), 0);
    return false;
  }
  // A link, unlike a rename, never replaces a file already there.
  const bool linked = ::linkat(dir.get(), aside.c_str(), dir.get(), name.c_str(), 0) == 0;
  if (!linked) why = Reason("cannot give the file its name");
  ::unlinkat(dir.get(), aside.c_str(), 0);
  if (!linked) {
    ::close(fd);
    return false;
  }
  ::fsync(dir.get());  // the name too survives a crash
  MarkClaim(fd);
  handle_ = fd;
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
  const int fd = static_cast<int>(handle_);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = Reason("cannot read");
    return false;
  }
  if (static_cast<unsigned long long>(st.st_size) > limit) {
    why = "larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = Reason("cannot read");
      return false;
    }
    if (n == 0) return true;
    // Grown since it was looked at: the bound holds all the same.
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      why = "larger than " + std::to_string(limit) + " bytes";
      out.clear();
      return false;
    }
    out.append(buffer, static_cast<std::size_t>(n));
    at += n;
  }
}

bool ClaimedFile::Replace(std::string_view bytes, std::string& why) {
  if (handle_ == kNone) {
    why = "not claimed";
    return false;
  }
  Descriptor dir(OpenPrivateDirectory(directory_, why));
  if (dir.get() < 0) return false;
  const std::string aside = AsideName(name_);
  const int fd = WriteLockedAside(dir.get(), aside, bytes, why);
  if (fd < 0) return false;
  if (!CanMarkClaim(fd)) {
    why = "cannot mark the claim: out of memory";
    ::close(fd);
    ::unlinkat(dir.get(), aside.c_str(), 0);
    return false;
  }
  if (::renameat(dir.get(), aside.c_str(), dir.get(), name_.c_str()) != 0) {
    why = Reason("cannot give the file its name");
    ::close(fd);
    ::unlinkat(dir.get(), aside.c_str(), 0);
    return false;
  }
  ::fsync(dir.get());
  MarkClaim(fd);
  Release();
  handle_ = fd;
  return true;
}

bool ClaimedFile::Remove(std::string& why) {
  if (handle_ == kNone) {
    why = "not claimed";
    return false;
  }
  Descriptor dir(OpenPrivateDirectory(directory_, why));
  // Removed while still locked: whoever locks it next finds the name gone.
  const bool removed = dir.get() >= 0 && ::unlinkat(dir.get(), name_.c_str(), 0) == 0;
  if (dir.get() >= 0 && !removed) why = Reason("cannot remove it");
  Release();
  return removed;
}

bool ClaimedFile::MoveInto(const std::string& directory, std::string& why) {
  if (handle_ == kNone) {
    why = "not claimed";
    return false;
  }
  Descriptor from(OpenPrivateDirectory(directory_, why));
  Descriptor to(OpenPrivateDirectory(directory, why));
  bool moved = false;
  if (from.get() >= 0 && to.get() >= 0) {
    // Never over a file of that name already there.
    moved = ::linkat(from.get(), name_.c_str(), to.get(), name_.c_str(), 0) == 0;
    if (moved) ::unlinkat(from.get(), name_.c_str(), 0);
    else why = Reason("cannot move it");
  }
  Release();
  return moved;
}

bool ReplaceFileAtomically(const std::string& directory, const std::string& name,
                           std::string_view bytes, std::string& why) {
  if (!PlainName(name)) {
    why = "bad file name";
    return false;
  }
  Descriptor dir(OpenPrivateDirectory(directory, why));
  if (dir.get() < 0) return false;
  const std::string temporary = "." + name + "." + std::to_string(::getpid()) + ".tmp";
  ::unlinkat(dir.get(), temporary.c_str(), 0);  // one a crash of this process left
  if (!WriteTemporary(dir.get(), temporary, bytes, why)) return false;
  // A rename replaces a link of that name, never what it points to.
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), name.c_str()) != 0) {
    why = Reason("cannot give the file its name");
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    return false;
  }
  return true;
}

bool ReadPrivateFile(const std::string& directory, const std::string& name, std::size_t limit,
                     std::string& out, std::string& why, bool& missing) {
  missing = false;
  Descriptor dir(OpenPrivateDirectory(directory, why));
  if (dir.get() < 0) return false;
  // Not following a link, nor waiting on a FIFO someone put there.
  Descriptor fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    missing = errno == ENOENT;
    why = errno == ELOOP ? "a link, not a file" : Reason("cannot open it");
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = "not a regular file";
    return false;
  }
  if (st.st_uid != ::geteuid()) {
    why = "not owned by this user";
    return false;
  }
  if ((st.st_mode & 077) != 0) {
    why = "group or others may read or write it (chmod 600 it)";
    return false;
  }
  if (static_cast<std::uint64_t>(st.st_size) > limit) {
    why = "larger than " + std::to_string(limit) + " bytes";
    return false;
  }
  out.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      why = Reason("cannot read");
      return false;
    }
    if (n == 0) return true;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit) {
      why = "larger than " + std::to_string(limit) + " bytes";
      return false;
    }
  }
}

std::string JoinPath(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

}  // namespace zel::platform
