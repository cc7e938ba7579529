// SPDX-License-Identifier: MIT
// Helper processes for tests: a test re-runs its own binary in a named role
// (registered with ZEL_CHILD_ROLE) and talks to it over its stdin and
// stdout. The child's stdout is a pipe the test reads lines from. Every
// test binary has the role "hold_mutex" (child_process.cpp).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace zel::test {

using ChildRole = std::function<int(const std::vector<std::string>& args)>;

bool RegisterChildRole(const std::string& name, ChildRole role);
// Called by main(): runs the role named on the command line, if any.
bool RunChildRoleIfAsked(int argc, char** argv, int* exitCode);

class ChildProcess {
 public:
  // Starts this test binary in `role` with `args`.
  ChildProcess(const std::string& role, const std::vector<std::string>& args = {});
  // Starts any program, for host-program tests.
  static ChildProcess Program(const std::string& path, const std::vector<std::string>& args);
  ~ChildProcess();  // Kills a child still running.
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return pid_; }
  // Reads one line from the child's stdout, without its "\n" (or "\r\n");
  // empty at end of output or after `timeoutMs`.
  std::string ReadLine(int timeoutMs = 30000);
  void WriteLine(const std::string& line);
  void Kill(int signal);
  // Kills the child at once, as SIGKILL or TerminateProcess does.
  void Kill();
  // Waits for the child to end; its exit code, 128 + signal when killed,
  // -1 when it did not end within `timeoutMs`.
  int Wait(int timeoutMs = 60000);

 private:
  ChildProcess() = default;
  static std::string OwnPath();  // this program's own path
  void Launch(const std::string& path, const std::vector<std::string>& argv);
  // Up to `size` bytes of the child's stdout: 0 when none came yet (ask
  // again), -1 at its end or once `deadline` has passed. Per system.
  long ReadSome(char* buffer, std::size_t size, std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  intptr_t process_ = -1;  // the process handle, where the system has one
  intptr_t toChild_ = -1;  // pipe ends: descriptors or handles
  intptr_t fromChild_ = -1;
  std::string pending_;
};

// Child side: one line to the parent on stdout, flushed.
void TellParent(const std::string& line);
// Child side: one line from the parent on stdin; empty at end of input.
std::string HearFromParent();

}  // namespace zel::test

#define ZEL_CHILD_ROLE_CONCAT2(a, b) a##b
#define ZEL_CHILD_ROLE_CONCAT(a, b) ZEL_CHILD_ROLE_CONCAT2(a, b)
#define ZEL_CHILD_ROLE(name)                                                                   \
  static int ZEL_CHILD_ROLE_CONCAT(ChildRole_, name)(const std::vector<std::string>& args);   \
  static const bool ZEL_CHILD_ROLE_CONCAT(childRoleRegistered_, name) =                        \
      ::zel::test::RegisterChildRole(#name, &ZEL_CHILD_ROLE_CONCAT(ChildRole_, name));         \
  static int ZEL_CHILD_ROLE_CONCAT(ChildRole_, name)([[maybe_unused]] const std::vector<std::string>& args)
