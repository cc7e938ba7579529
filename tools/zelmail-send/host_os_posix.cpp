// SPDX-License-Identifier: MIT

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "host_os.h"

namespace zelmail_send {

// Next to this program in a build tree (../src) or an installed one (../lib).
std::string DefaultLibraryPath() {
  char self[PATH_MAX];
  // readlink adds no terminating NUL, so the count n alone marks where the path ends. On failure
  // the search falls through to the bare name.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, static_cast<size_t>(n));
    // Cuts the program's name off: "/opt/z/bin/zelmail-send" leaves "/opt/z/bin", and the second
    // try is then "/opt/z/bin/../lib/libZELMail.so.1".
    dir.erase(dir.find_last_of('/'));
    for (const char* rel : {"/../src/libZELMail.so.1", "/../lib/libZELMail.so.1"}) {
      const std::string path = dir + rel;
      if (::access(path.c_str(), R_OK) == 0) return path;
    }
  }
  return "libZELMail.so.1";
}

void* LoadLibraryByPath(const std::string& path, std::string& error) {
  // RTLD_NOW resolves the library's undefined functions here, so one that is missing fails the
  // load with a reason, not a later call in the middle of a mail.
  void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) error = ::dlerror();
  return library;
}

void* FindExport(void* library, const char* name) { return ::dlsym(library, name); }

void UnloadLibrary(void* library) { ::dlclose(library); }

void SleepMilliseconds(unsigned milliseconds) { ::usleep(milliseconds * 1000); }

void UseBinaryStdin() {}

void SetEnvironment(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }


// mkstemp fills in the X's in place and creates the file at once, so the returned name is already
// taken. Deleting the file is left to the caller.
std::string MakeTemporaryFile() {
  const char* base = std::getenv("TMPDIR");
  std::string path = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zelmail-send-XXXXXX";
  const int fd = ::mkstemp(path.data());
  if (fd < 0) return {};
  ::close(fd);
  return path;
}

// Writes a neighbour of path, then renames it over path: within one folder the rename is atomic,
// so a reader finds the old bytes or the new ones, not a mixture.
bool OverwriteFile(const std::string& path, std::string_view bytes) {
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  // write may take fewer bytes than asked; remove_prefix drops what was taken and the loop goes on
  // with the rest. Empty input skips the loop and leaves an empty file.
  while (ok && !bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    ok = n > 0;
    if (ok) bytes.remove_prefix(static_cast<size_t>(n));
  }
  // The data must reach the disk before the rename, or a crash could leave path naming a file
  // without its contents.
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

namespace {

std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// The checks on what was opened (never on the path again): the user's own
// and writable by nobody else.
bool Owned(int fd, bool folder, std::string& why) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    why = Reason("cannot look at it");
  } else if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) {
    why = folder ? "not a folder" : "not a regular file";
  } else if (st.st_uid != ::geteuid()) {
    why = "not owned by this user";
  } else if ((st.st_mode & 022) != 0) {
    // 022 is the write bit of group and of others: mode 0644 passes, while 0664 leaves 020 and is
    // refused.
    why = "writable by other users";
  } else {
    return true;
  }
  return false;
}

bool CheckFolder(std::string folder, std::string& why) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();  // a trailing "/" would follow a link
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A link opened with both O_DIRECTORY and O_NOFOLLOW may come back as either error, so the two
    // share one message.
    why = errno == ELOOP || errno == ENOTDIR ? "the folder " + folder + " is a link or no folder"
                                             : Reason(("cannot open the folder " + folder).c_str());
    return false;
  }
  const bool ok = Owned(fd, true, why);
  ::close(fd);
  if (!ok) why = "the folder " + folder + ": " + why;
  return ok;
}

}  // namespace

bool ListKeptFiles(const std::string& path, std::vector<std::string>& files, std::string& why) {
  files.clear();
  struct stat st {};
  // lstat does not follow a link, so one named here is handled as a single file, which
  // ReadKeptFile then refuses as "a link".
  if (::lstat(path.c_str(), &st) != 0) {
    why = Reason("cannot find it");
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    const std::size_t slash = path.find_last_of('/');
    // The folder that holds the file: "a.eml" gives ".", "/a.eml" gives "/", and "/var/dead/a.eml"
    // gives "/var/dead".
    if (!CheckFolder(slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash), why))
      return false;
    files.push_back(path);
    return true;
  }
  if (!CheckFolder(path, why)) return false;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    why = Reason("cannot list it");
    return false;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    // The length test comes first, since size() - 4 would wrap around on a shorter name.
    if (name.size() > 4 && name[0] != '.' && name.compare(name.size() - 4, 4, ".eml") == 0)
      files.push_back(path + (path.back() == '/' ? "" : "/") + name);
  }
  ::closedir(dir);
  std::sort(files.begin(), files.end());
  return true;
}

bool ReadKeptFile(const std::string& path, std::size_t limit, std::string& text, std::string& why) {
  text.clear();
  // O_NONBLOCK: a FIFO put here would hold the open for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ELOOP ? "a link" : Reason("cannot open it");
    return false;
  }
  bool ok = Owned(fd, false, why);
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) why = Reason("cannot read it");
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    // Tested before the append, so text never outgrows limit; a file of exactly limit bytes
    // passes. After a false return text may still hold the first part.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      why = "larger than " + std::to_string(limit) + " bytes";
      ok = false;
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

bool RemoveFile(const std::string& path) { return ::unlink(path.c_str()) == 0; }

}  // namespace zelmail_send
