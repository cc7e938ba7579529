// The mailer's one worker thread. While it runs, the module that holds its
// code stays loaded, so unloading the library can never leave the thread
// running unmapped code. Owned by the mailer; Start, WaitForEnd and Abandon
// are called from host threads, never from the worker itself.
#pragma once

#include <functional>
#include <memory>

namespace zel::platform {

enum class WaitResult { Ended, TimedOut, Failed };

class WorkerThread {
 public:
  WorkerThread();
  ~WorkerThread();  // Reaps an ended thread; a running one must be abandoned first.
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  // Runs `body` on a new thread. False when the thread could not be started.
  bool Start(std::function<void()> body);
  // Waits up to `milliseconds` for the thread to end. Once it has ended, the
  // thread is reaped and the module released; later calls answer Ended.
  // Failed when no thread was ever started.
  WaitResult WaitForEnd(unsigned milliseconds);
  // True while a started thread has not been reaped.
  bool Running() const;
  // Lets a running thread go on alone until the process ends; whatever it
  // uses must then stay alive, and the module stays loaded.
  void Abandon();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zel::platform
