// SPDX-License-Identifier: MIT
// Runs a command line that the user wrote into the settings file and takes
// what it prints: the OAuth token command. POSIX runs it through
// /bin/sh -c (as msmtp's passwordeval), Windows through CreateProcess with
// no window and no shell. Any thread may call; it blocks until the command
// exits, its bound runs out or the cut-off passes, and never leaves a child
// behind: what the command started goes with it when it exits, at the bound,
// at the cut-off, and at the end of the host's process.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "platform/cut_off.h"

namespace zel::platform {

struct CommandOutput {
  enum class Status {
    kExited,        // ended by itself; exitCode holds its status
    kNotStarted,    // could not be started; `out` is empty, `err` says why
    kTimedOut,      // still running at the bound: killed
    kTooMuch,       // printed more than the limit: killed
    kCutOff,        // still running at the cut-off, or as the process ended: killed
  };
  Status status = Status::kNotStarted;
  int exitCode = -1;
  std::string out;  // standard output, at most the limit
  std::string err;  // standard error, at most the limit
};

// Standard input is empty; the child's environment is the process's own.
// The command is done when it exits: a child it left holding its outputs
// is killed with it, and what it printed before it exited is taken.
// `cutOff` (may be null) must outlive the call.
CommandOutput RunCommand(const std::string& command, std::chrono::milliseconds bound, std::size_t limit,
                         const CutOff* cutOff = nullptr);

}  // namespace zel::platform
