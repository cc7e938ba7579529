// SPDX-License-Identifier: MIT
// The child runs in a process group of its own, so that a shell that has
// started a pipeline is killed with all of it; both pipes are read in one
// poll loop, so a child that fills its standard error while we wait on its
// standard output cannot stall either side.
//
// The command is done when its shell exits, not when its pipes close: a
// background child may hold them open for ever, and so may a process that
// the host forked while the pipes were being made (it has their write ends
// until it execs or exits). The exit is seen with WNOWAIT, which leaves the
// shell unreaped, so its process group cannot be taken by another process
// while the group is killed; only then is it reaped. The group is killed
// whenever the command ends: what it left running is the command's.
//
// The groups running now are listed, and this module's exit-time
// destructor kills them (the command is then reported cut off): a host
// that exits while a command runs leaves no child behind. A start is a
// LibraryStep, so the end either finds its group listed or refuses it. A
// forked child forgets the list, whose commands are the parent's.
#include "platform/command_output.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>

#include "platform/process_end.h"

extern char** environ;

namespace zel::platform {
namespace {

using Clock = std::chrono::steady_clock;

// How long a wait goes on before it looks again at the shell, the cut-off
// and the end of the process.
constexpr int kLookAgainMs = 50;

// The process groups of the commands running now; 0 for a free slot.
constinit std::atomic<pid_t> runningGroups[8] = {};

void KillRunningGroups() {
  for (std::atomic<pid_t>& slot : runningGroups)
    if (const pid_t group = slot.exchange(0); group > 0) ::kill(-group, SIGKILL);
}

void ForgetRunningGroups() {
  for (std::atomic<pid_t>& slot : runningGroups) slot.store(0);
}

[[maybe_unused]] const bool kForkHandled = ::pthread_atfork(nullptr, nullptr, &ForgetRunningGroups) == 0;

struct GroupsKilledAtExit {
  GroupsKilledAtExit() = default;
  ~GroupsKilledAtExit() {
    EndLibrarySteps();  // a command being started is listed first, or refused
    KillRunningGroups();
  }
  GroupsKilledAtExit(const GroupsKilledAtExit&) = delete;
  GroupsKilledAtExit& operator=(const GroupsKilledAtExit&) = delete;
};
GroupsKilledAtExit groupsKilledAtExit;

// One command's group on the list, for a scope. Without a free slot it
// is not listed; it is still killed as it ends.
class ListedGroup {
 public:
  explicit ListedGroup(pid_t group) {
    for (std::atomic<pid_t>& slot : runningGroups) {
      pid_t free = 0;
      if (slot.compare_exchange_strong(free, group)) {
        slot_ = &slot;
        break;
      }
    }
  }
  ~ListedGroup() {
    if (slot_ != nullptr) slot_->store(0);
  }
  ListedGroup(const ListedGroup&) = delete;
  ListedGroup& operator=(const ListedGroup&) = delete;

 private:
  std::atomic<pid_t>* slot_ = nullptr;
};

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

// Reads what the pipe holds now, without waiting; bounded by the limit.
void DrainNow(int fd, std::string& into, std::size_t limit, bool& tooMuch) {
  for (std::size_t reads = 0; reads <= limit / 4096 + 1 && !tooMuch; ++reads) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    const std::size_t room = limit - std::min(limit, into.size());
    into.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    if (static_cast<std::size_t>(n) > room) tooMuch = true;
  }
}

// Whether the shell has exited, leaving it unreaped; `lost` when the host
// reaps its children away (SIGCHLD ignored).
bool Exited(pid_t pid, bool& lost) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    lost = errno == ECHILD;
    return lost;
  }
  return info.si_pid == pid;
}

}  // namespace

CommandOutput RunCommand(const std::string& command, std::chrono::milliseconds bound, std::size_t limit,
                         const CutOff* cutOffAt) {
  CommandOutput result;
  // The end of the process waits for a start under way, so that it finds
  // the group listed; once it has begun, nothing starts.
  std::optional<LibraryStep> starting(std::in_place);
  if ((cutOffAt != nullptr && cutOffAt->Passed()) || !starting->Entered()) {
    result.status = CommandOutput::Status::kCutOff;
    return result;
  }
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
  const ListedGroup listed(pid);
  starting.reset();
  ::fcntl(out.Read(), F_SETFL, O_NONBLOCK);
  ::fcntl(err.Read(), F_SETFL, O_NONBLOCK);
  const Clock::time_point deadline = Clock::now() + bound;
  bool outOpen = true, errOpen = true, tooMuch = false, late = false, cutOff = false, exited = false, lost = false;
  while (!tooMuch) {
    exited = Exited(pid, lost);
    if (exited) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      late = true;
      break;
    }
    if ((cutOffAt != nullptr && cutOffAt->Passed()) || ProcessEnding()) {
      cutOff = true;
      break;
    }
    // Closed pipes are not polled: the wait is then a pause before the next look.
    pollfd fds[2] = {{outOpen ? out.Read() : -1, POLLIN, 0}, {errOpen ? err.Read() : -1, POLLIN, 0}};
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(left, kLookAgainMs)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (outOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      outOpen = Drain(out.Read(), result.out, limit, tooMuch);
    if (errOpen && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      errOpen = Drain(err.Read(), result.err, limit, tooMuch);
  }
  // Whatever the command left running goes with it. Its shell is unreaped
  // still (or reaped by the host), so the group is its own.
  if (!lost || outOpen || errOpen) ::kill(-pid, SIGKILL);
  // What it printed before it ended is in the pipes.
  if (outOpen) DrainNow(out.Read(), result.out, limit, tooMuch);
  if (errOpen) DrainNow(err.Read(), result.err, limit, tooMuch);
  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  const bool kill = !exited;
  // Killed by the end of the process (the exit-time destructor below) or
  // at the cut-off as it came: cut off, not a failure of the command's.
  if (exited && waited == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL &&
      ((cutOffAt != nullptr && cutOffAt->Passed()) || ProcessEnding()))
    cutOff = true;
  if (late) {
    result.status = CommandOutput::Status::kTimedOut;
  } else if (cutOff) {
    result.status = CommandOutput::Status::kCutOff;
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
