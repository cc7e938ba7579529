// SPDX-License-Identifier: MIT
// The child runs in a process group of its own, so that a shell that has
// started a pipeline is killed with all of it at the bound; both pipes are
// read in one poll loop, so a child that fills its standard error while we
// wait on its standard output cannot stall either side.
#include "platform/command_output.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace zel::platform {
namespace {

using Clock = std::chrono::steady_clock;

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    CloseRead();
    CloseWrite();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool Ok() const { return fds_[0] >= 0; }
  int Read() const { return fds_[0]; }
  int Write() const { return fds_[1]; }
  void CloseRead() { Close(fds_[0]); }
  void CloseWrite() { Close(fds_[1]); }

 private:
  static void Close(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2];
};

// Reads what is there into `into`; false at the pipe's end.
bool Drain(int fd, std::string& into, std::size_t limit, bool& tooMuch) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const std::size_t room = limit - std::min(limit, into.size());
  into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  if (static_cast<std::size_t>(n) > room) tooMuch = true;
  return true;
}

}  // namespace

CommandOutput RunCommand(const std::string& command, std::chrono::milliseconds bound, std::size_t limit) {
  CommandOutput result;
  Pipe out, err;
  if (!out.Ok() || !err.Ok()) {
    result.err = std::string("cannot make a pipe: ") + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.Write(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.Write(), 2);
  posix_spawnattr_setpgroup(&attributes, 0);
  // The host's ignored or blocked signals are not the command's.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  out.CloseWrite();
  err.CloseWrite();
  if (spawned != 0) {
    result.err = std::string("cannot start /bin/sh: ") + std::strerror(spawned);
    return result;
  }
  const Clock::time_point deadline = Clock::now() + bound;
  bool outOpen = true, errOpen = true, tooMuch = false, late = false;
  while ((outOpen || errOpen) && !tooMuch) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    pollfd fds[2] = {{outOpen ? out.Read() : -1, POLLIN, 0}, {errOpen ? err.Read() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      outOpen = Drain(out.Read(), result.out, limit, tooMuch);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      errOpen = Drain(err.Read(), result.err, limit, tooMuch);
  }
  // Its pipes closed: the command is ending. Else it is cut off, with
  // whatever it started.
  const bool kill = late || tooMuch || outOpen || errOpen;
  if (kill) ::kill(-pid, SIGKILL);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (late) {
    result.status = CommandOutput::Status::kTimedOut;
  } else if (tooMuch) {
    result.status = CommandOutput::Status::kTooMuch;
  } else if (kill) {
    result.status = CommandOutput::Status::kNotStarted;
    result.err = "cannot read its output";
  } else if (waited != pid) {
    // A host that ignores SIGCHLD has the status reaped away.
    result.status = CommandOutput::Status::kNotStarted;
    result.err = "its exit status is lost (SIGCHLD ignored by the host?)";
  } else {
    result.status = CommandOutput::Status::kExited;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace zel::platform
