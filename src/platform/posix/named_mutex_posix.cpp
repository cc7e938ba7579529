// SPDX-License-Identifier: MIT
// A named mutex is an advisory whole-file lock (flock) on a file named for
// it in a directory private to the user. The kernel drops the lock of a
// process that dies, which hands the mutex on as an abandoned Windows mutex
// is; open(O_CREAT) makes creation free of races; the directory's 0700 mode
// keeps other users out. flock excludes open file descriptions, not threads,
// so a per-object std::mutex orders the threads of this process first.
//
// An open file description is shared with every child that fork() makes:
// while a child forked without exec lived, the lock of its killed parent
// would stay held. So every lock file is closed in the child at the fork
// (the child handler below), and the child's mutexes are private ones.
//
// flock has no time limit: a wait that must end at a cut-off asks again
// and again without blocking, in pauses that grow to kLongestPause.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>

#include "platform/system.h"

namespace zel::platform {

struct NamedMutex::State {
  std::mutex local;
  std::atomic<int> fd{-1};
  EarlierCutOff cutOff;
  bool fileLocked = false;  // under `local`: whether this hold has the file lock too
  // The mutexes with a lock file, for the fork's child handler.
  State* next = nullptr;
  State* previous = nullptr;
};

namespace {

// Every mutex with an open lock file. The fork's prepare handler takes the
// list's lock, so that the child finds the list whole.
struct LockFiles {
  std::mutex mutex;
  NamedMutex::State* first = nullptr;
};
constinit LockFiles lockFiles;

void Add(NamedMutex::State* state) {
  std::lock_guard lock(lockFiles.mutex);
  state->next = lockFiles.first;
  if (lockFiles.first != nullptr) lockFiles.first->previous = state;
  lockFiles.first = state;
}

void Remove(NamedMutex::State* state) {
  std::lock_guard lock(lockFiles.mutex);
  if (state->previous != nullptr) state->previous->next = state->next;
  else if (lockFiles.first == state) lockFiles.first = state->next;
  if (state->next != nullptr) state->next->previous = state->previous;
  state->next = state->previous = nullptr;
}

void BeforeFork() { lockFiles.mutex.lock(); }
void AfterForkInParent() { lockFiles.mutex.unlock(); }
// The child's one thread: nothing else runs here.
void AfterForkInChild() {
  for (NamedMutex::State* s = lockFiles.first; s != nullptr; s = s->next) {
    const int fd = s->fd.exchange(-1);
    if (fd >= 0) ::close(fd);
  }
  lockFiles.mutex.unlock();
}

[[maybe_unused]] const bool kForkHandled =
    ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) == 0;

constexpr std::chrono::milliseconds kLongestPause{32};

// /dev/shm is where POSIX keeps its named objects; /tmp where there is none.
std::string DefaultDirectory() {
  struct stat st {};
  const char* base = (::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode)) ? "/dev/shm" : "/tmp";
  return std::string(base) + "/zelmail-" + std::to_string(::geteuid());
}

bool IsPrivateDirectory(const std::string& directory) {
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

int OpenLockFile(const std::string& name, const std::string& directory) {
  if (name.empty() || name.find('/') != std::string::npos) return -1;
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return -1;
  if (!IsPrivateDirectory(directory)) return -1;
  const std::string path = directory + "/" + name;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

enum class FileLock { Held, NotByTheCutOff, Unusable };

FileLock TakeFileLock(int fd, const EarlierCutOff& cutOff) {
  std::chrono::milliseconds pause{1};
  for (;;) {
    if (::flock(fd, cutOff.Any() ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) return FileLock::Held;
    if (errno == EINTR) continue;
    if (!cutOff.Any() || errno != EWOULDBLOCK) return FileLock::Unusable;
    if (cutOff.Passed()) return FileLock::NotByTheCutOff;
    const auto now = CutOff::Clock::now();
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(cutOff.WakeFor(now + pause) - now);
    SleepMilliseconds(static_cast<unsigned>(std::max<std::chrono::milliseconds::rep>(wait.count(), 1)));
    pause = std::min(pause * 2, kLongestPause);
  }
}

}  // namespace

NamedMutex::NamedMutex(const std::string& name) : NamedMutex(name, DefaultDirectory()) {}

NamedMutex::NamedMutex(const std::string& name, const std::string& directory)
    : state_(std::make_unique<State>()) {
  state_->fd.store(OpenLockFile(name, directory));
  if (state_->fd.load() >= 0) Add(state_.get());
}

NamedMutex::~NamedMutex() {
  Remove(state_.get());
  const int fd = state_->fd.exchange(-1);
  if (fd >= 0) ::close(fd);
}

void NamedMutex::EndWaitsAt(const CutOff* cutOff, const CutOff* orAt) { state_->cutOff = EarlierCutOff(cutOff, orAt); }

void NamedMutex::Lock() {
  state_->local.lock();
  const int fd = state_->fd.load();
  if (fd < 0) return;
  switch (TakeFileLock(fd, state_->cutOff)) {
    case FileLock::Held:
      state_->fileLocked = true;
      return;
    case FileLock::NotByTheCutOff:
      return;
    case FileLock::Unusable:
      // The lock can no longer be had (ENOLCK): go on with the private one
      // rather than run unguarded.
      if (state_->fd.exchange(-1) >= 0) ::close(fd);
      return;
  }
}

void NamedMutex::Unlock() {
  if (state_->fileLocked) {
    const int fd = state_->fd.load();
    if (fd >= 0) ::flock(fd, LOCK_UN);
    state_->fileLocked = false;
  }
  state_->local.unlock();
}

bool NamedMutex::IsSystemWide() const { return state_->fd.load() >= 0; }

bool NamedMutex::HoldsSystemWide() const { return state_->fileLocked; }

}  // namespace zel::platform
