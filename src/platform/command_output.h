// SPDX-License-Identifier: MIT
// Runs a command line that the user wrote into the settings file and takes
// what it prints: the OAuth token command. POSIX runs it through
// /bin/sh -c (as msmtp's passwordeval), Windows through CreateProcess with
// no window and no shell. Any thread may call; it blocks until the command
// ends or its bound runs out, and never leaves a child behind.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace zel::platform {

struct CommandOutput {
  enum class Status {
    kExited,        // ended by itself; exitCode holds its status
    kNotStarted,    // could not be started; `out` is empty, `err` says why
    kTimedOut,      // still running at the bound: killed
    kTooMuch,       // printed more than the limit: killed
  };
  Status status = Status::kNotStarted;
  int exitCode = -1;
  std::string out;  // standard output, at most the limit
  std::string err;  // standard error, at most the limit
};

// Standard input is empty; the child's environment is the process's own.
CommandOutput RunCommand(const std::string& command, std::chrono::milliseconds bound, std::size_t limit);

}  // namespace zel::platform
