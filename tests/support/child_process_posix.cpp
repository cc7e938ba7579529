// SPDX-License-Identifier: MIT
// Child processes on POSIX: fork and exec with the child's stdin and stdout
// on pipes.
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace zel::test {

// Starts a program with its stdin and stdout on pipes, exchanges bytes with it and collects its
// exit status. Launch sets pid_ and the parent's two descriptors; WriteLine and ReadSome then use
// the pipes, while Kill and Wait use pid_. A pid_ above 0 marks a child not yet reaped, so Wait
// and the move constructor set it to -1, which keeps later calls and the destructor off that
// process.
std::string ChildProcess::OwnPath() {
  char path[4096];
  const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0) throw std::runtime_error("cannot find own executable");
  return std::string(path, static_cast<size_t>(n));
}

void ChildProcess::Launch(const std::string& path, const std::vector<std::string>& argv) {
  int in[2], out[2];
  // O_CLOEXEC drops these four descriptors at exec, while the dup2 copies on 0 and 1 stay open.
  // The child thus holds no write end of its own stdin, and closing toChild_ can end its input.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  // The array is built before fork, so the child allocates nothing between fork and execv.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::execv(path.c_str(), args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  toChild_ = in[1];
  fromChild_ = out[0];
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_), toChild_(other.toChild_), fromChild_(other.fromChild_),
      pending_(std::move(other.pending_)) {
  other.pid_ = -1;
  other.toChild_ = other.fromChild_ = -1;
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (toChild_ >= 0) ::close(toChild_);
  if (fromChild_ >= 0) ::close(fromChild_);
}

long ChildProcess::ReadSome(char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0 || fromChild_ < 0) return -1;
  pollfd p{static_cast<int>(fromChild_), POLLIN, 0};
  // A poll that times out or is interrupted gives 0; once the deadline has passed, the next call
  // returns -1 above.
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return 0;
  const ssize_t n = ::read(fromChild_, buffer, size);
  return n > 0 ? static_cast<long>(n) : -1;
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  (void)!::write(toChild_, text.data(), text.size());
}

void ChildProcess::Kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

void ChildProcess::Kill() { Kill(SIGKILL); }

int ChildProcess::Wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      // An exit code of 3 gives 3 and a SIGKILL gives 128 + 9 = 137; a failed execv shows up as
      // 127.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace zel::test
