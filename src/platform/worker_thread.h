// SPDX-License-Identifier: MIT
// The mailer's one worker thread. While it runs, the module that holds its
// code stays loaded, so unloading the library can never leave the thread
// running unmapped code. Owned by the mailer; Start, WaitForEnd and Abandon
// are called from host threads, never from the worker itself, and any
// number of host threads may wait at once.
#pragma once

#include <functional>
#include <memory>

namespace zel::platform {

enum class WaitResult { Ended, TimedOut, Failed };

class WorkerThread {
 public:
  WorkerThread();
  ~WorkerThread();  // Abandons a thread that was not reaped.
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `body` on a new thread. False when the thread could not be started.
  bool Start(std::function<void()> body);
  // Waits up to `milliseconds` for the thread to end. Once it has ended,
  // exactly one caller reaps it (joins it and releases the module); the
  // others wait for that. Later calls answer Ended. Failed when no thread
  // was started in this process.
  WaitResult WaitForEnd(unsigned milliseconds);
  // True while a started thread has not been reaped; also, in a process
  // forked from the one that started it, for the thread left behind there.
  bool Running() const;
  // True when the thread was started, and by this process. Takes no lock,
  // so a forked child may call it whatever the parent's threads held.
  bool StartedInThisProcess() const;
  // Lets a running thread go on alone until the process ends; whatever it
  // uses must then stay alive, and the module stays loaded. Nothing in a
  // forked child.
  void Abandon();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zel::platform
