// SPDX-License-Identifier: MIT
// The end of the process, as this module sees it: from the moment its own
// exit-time destructors begin (at exit, or when the module is unloaded) no
// step of ours may enter a library whose global state the host's exit-time
// cleanup may free (OpenSSL, and libcurl over it), and no thread of ours is
// waited for past a short bound. The rule and why it cannot hang are in
// posix/process_end_posix.cpp, which owns it; Schannel and WinHTTP have no
// such cleanup, so on Windows every step enters. Any thread may call.
#pragma once

namespace zel::platform {

// True once this module's exit-time destructors have begun: what is still
// queued cannot be delivered, and a stop cuts it off at once.
bool ProcessEnding();

// One step of ours inside OpenSSL or libcurl (or the start of a token
// command, whose process group the end must find listed to kill it), for
// a scope. It enters unless
// the end has begun, or this is a forked child (whose copy of those
// libraries' state may be held by threads it does not have); a step that
// did not enter must not call the library at all, not even to free.
class LibraryStep {
 public:
  LibraryStep();
  ~LibraryStep();
  LibraryStep(const LibraryStep&) = delete;
  LibraryStep& operator=(const LibraryStep&) = delete;

  bool Entered() const { return entered_; }
  // Inside a step that waits (a request on the network): true once the
  // end has begun and the step is to leave at once.
  static bool ToLeave();

 private:
  bool entered_;
};

// Ends the steps for good and waits for those in flight to leave. True
// when the caller may now free what the steps shared (their caches); false
// in a forked child, whose copies belong to the process it came from.
// Called by the exit-time destructors of this module, before the host's
// own cleanup of the libraries runs.
bool EndLibrarySteps();

}  // namespace zel::platform
