// SPDX-License-Identifier: MIT
// The worker thread's states, once for every system: started, ended (the
// body has returned), reaped (joined, or abandoned) — with one reaper at a
// time. The backend gives only the system calls (worker_thread_system.h).
//
// The module pin is released last of all, outside the lock: it may be the
// module's last reference (a host that unloaded the library and then called
// into it), and then nothing of ours may run after it, not even the lock's
// release.
#include "platform/worker_thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/process_environment.h"
#include "platform/worker_thread_system.h"

namespace zel::platform {

namespace sys = thread_system;

struct WorkerThread::State {
  std::mutex mutex;
  std::condition_variable changed;  // ended, or reaped
  bool started = false;
  bool ended = false;
  bool reaping = false;  // one caller joins; the others wait for it
  bool reaped = false;
  std::atomic<std::uint64_t> process{0};  // the starter's ProcessIdentity, once started
  sys::ThreadHandle thread = 0;
  sys::ModulePin pin = nullptr;
  std::function<void()> body;
};

namespace {

bool Inherited(const WorkerThread::State& state) {
  const std::uint64_t starter = state.process.load();
  return starter != 0 && starter != ProcessIdentity();
}

// The new thread holds its own reference to the state, so an abandoned
// thread can still report its end.
void RunWorker(void* arg) {
  std::unique_ptr<std::shared_ptr<WorkerThread::State>> own(
      static_cast<std::shared_ptr<WorkerThread::State>*>(arg));
  WorkerThread::State& state = **own;
  try {
    state.body();
  } catch (...) {
    // The body lets nothing out; should it, the thread still ends in order.
  }
  state.body = nullptr;
  std::lock_guard lock(state.mutex);
  state.ended = true;
  state.changed.notify_all();
}

}  // namespace

WorkerThread::WorkerThread() : state_(std::make_shared<State>()) {}

WorkerThread::~WorkerThread() { Abandon(); }

bool WorkerThread::Start(std::function<void()> body) {
  std::lock_guard lock(state_->mutex);
  if (state_->started) return false;
  state_->body = std::move(body);
  state_->pin = sys::PinOwnModule();
  auto* threadRef = new std::shared_ptr<State>(state_);
  if (!sys::StartThread(&RunWorker, threadRef, state_->pin, &state_->thread)) {
    delete threadRef;
    state_->body = nullptr;
    sys::ReleasePin(std::exchange(state_->pin, nullptr));
    return false;
  }
  if (sys::kPinDroppedByThread) state_->pin = nullptr;
  state_->started = true;
  state_->process.store(ProcessIdentity());
  return true;
}

WaitResult WorkerThread::WaitForEnd(unsigned milliseconds) {
  // A forked child has no such thread, and the lock may have been held by
  // a thread of the parent at the fork.
  if (Inherited(*state_)) return WaitResult::Failed;
  State& state = *state_;
  sys::ThreadHandle thread;
  {
    std::unique_lock lock(state.mutex);
    if (!state.started) return WaitResult::Failed;
    if (!state.changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                [&] { return state.ended || state.reaped; }))
      return WaitResult::TimedOut;
    if (state.reaping) state.changed.wait(lock, [&] { return state.reaped; });
    if (state.reaped) return WaitResult::Ended;
    state.reaping = true;
    thread = state.thread;
  }
  sys::JoinThread(thread);
  sys::ModulePin pin;
  {
    std::lock_guard lock(state.mutex);
    state.reaped = true;
    state.reaping = false;
    pin = std::exchange(state.pin, nullptr);
    state.changed.notify_all();
  }
  sys::ReleasePin(pin);
  return WaitResult::Ended;
}

bool WorkerThread::Running() const {
  if (Inherited(*state_)) return true;
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->reaped;
}

bool WorkerThread::StartedInThisProcess() const {
  return state_->process.load() == ProcessIdentity();
}

void WorkerThread::Abandon() {
  if (Inherited(*state_)) return;
  std::lock_guard lock(state_->mutex);
  if (!state_->started || state_->reaped || state_->reaping) return;
  // A pin not dropped by the thread is never released: the thread may run
  // until the process ends.
  sys::DetachThread(state_->thread);
  state_->reaped = true;
  state_->pin = nullptr;
  state_->changed.notify_all();
}

}  // namespace zel::platform
