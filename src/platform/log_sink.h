// SPDX-License-Identifier: MIT
// Where the delivery log's lines go: the standard error stream, the
// system log, the debugger's output, or a file that several processes
// append to. Made by the library object at its first start; Write may be
// called from any thread and never fails a caller. It blocks only as long
// as its destination does: a standard error on a pipe that nobody reads
// holds the writer, as it would any program logging there (a log file is
// never a FIFO).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zel::platform {

class LogSink {
 public:
  virtual ~LogSink() = default;
  // One line, without its line end. `warning` marks a mail that did not go.
  virtual void Write(std::string_view line, bool warning) = 0;
  // Whether lines should start with the time and process id (the system
  // log records both itself).
  virtual bool WantsPrefix() const { return true; }
};

std::unique_ptr<LogSink> OpenStandardErrorLog();
// The system log (Linux: facility mail, ident "zelmail", at `socketPath`);
// null where the system has none.
std::unique_ptr<LogSink> OpenSystemLog(const std::string& socketPath = "/dev/log");
// The debugger's output (Windows: OutputDebugStringA); null where there is none.
std::unique_ptr<LogSink> OpenDebuggerLog();
// Appends to the file at `path` (made 0600 when new); null with `why` when
// it is a link, not a regular file, or (POSIX) not the user's own or
// writable by others. On POSIX a file renamed away (logrotate) is opened
// again by its path before the next line.
std::unique_ptr<LogSink> OpenAppendLog(const std::string& path, std::string& why);

}  // namespace zel::platform
