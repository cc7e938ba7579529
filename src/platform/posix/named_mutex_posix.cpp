// SPDX-License-Identifier: MIT
// A named mutex is an advisory whole-file lock (flock) on a file named for
// it in a directory private to the user. The kernel drops the lock of a
// process that dies, which hands the mutex on as an abandoned Windows mutex
// is; open(O_CREAT) makes creation free of races; the directory's 0700 mode
// keeps other users out. flock excludes open file descriptions, not threads,
// so a per-object std::mutex orders the threads of this process first.
#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace zel::platform {

struct NamedMutex::State {
  std::mutex local;
  int fd = -1;
};

namespace {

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

}  // namespace

NamedMutex::NamedMutex(const std::string& name) : NamedMutex(name, DefaultDirectory()) {}

NamedMutex::NamedMutex(const std::string& name, const std::string& directory)
    : state_(std::make_unique<State>()) {
  state_->fd = OpenLockFile(name, directory);
}

NamedMutex::~NamedMutex() {
  if (state_->fd >= 0) ::close(state_->fd);
}

void NamedMutex::Lock() {
  state_->local.lock();
  if (state_->fd < 0) return;
  while (::flock(state_->fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The lock can no longer be had (ENOLCK): go on with the private one
    // rather than run unguarded.
    ::close(state_->fd);
    state_->fd = -1;
    return;
  }
}

void NamedMutex::Unlock() {
  if (state_->fd >= 0) ::flock(state_->fd, LOCK_UN);
  state_->local.unlock();
}

bool NamedMutex::IsSystemWide() const { return state_->fd >= 0; }

}  // namespace zel::platform
