// The thread pins the shared object that holds its code (a second dlopen of
// it) from Start until it is reaped, so a host's dlclose cannot unmap code
// the thread still runs. The pin is released only by WaitForEnd on a host
// thread after pthread_join, never by the thread itself, which would return
// into unmapped code.
#include "platform/worker_thread.h"

#include <dlfcn.h>
#include <pthread.h>

#include <chrono>
#include <memory>
#include <condition_variable>
#include <mutex>

namespace zel::platform {

struct WorkerThread::State {
  std::mutex mutex;
  std::condition_variable endedSignal;
  bool started = false;
  bool ended = false;
  bool reaped = false;
  pthread_t thread{};
  void* modulePin = nullptr;
  std::function<void()> body;
};

namespace {

void* PinOwnModule() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&PinOwnModule), &info) == 0 || info.dli_fname == nullptr)
    return nullptr;
  // In an executable (the tests) this pins nothing that could go away.
  return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

// The thread holds its own reference to the state, so an abandoned thread
// can still report its end.
void* ThreadMain(void* arg) {
  std::unique_ptr<std::shared_ptr<WorkerThread::State>> own(
      static_cast<std::shared_ptr<WorkerThread::State>*>(arg));
  WorkerThread::State& state = **own;
  state.body();
  state.body = nullptr;
  std::lock_guard lock(state.mutex);
  state.ended = true;
  state.endedSignal.notify_all();
  return nullptr;
}

}  // namespace

WorkerThread::WorkerThread() : state_(std::make_shared<State>()) {}

WorkerThread::~WorkerThread() {
  if (WaitForEnd(0) == WaitResult::TimedOut) Abandon();
}

bool WorkerThread::Start(std::function<void()> body) {
  std::lock_guard lock(state_->mutex);
  if (state_->started) return false;
  state_->body = std::move(body);
  state_->modulePin = PinOwnModule();
  auto* threadRef = new std::shared_ptr<State>(state_);
  if (::pthread_create(&state_->thread, nullptr, &ThreadMain, threadRef) != 0) {
    delete threadRef;
    state_->body = nullptr;
    if (state_->modulePin != nullptr) ::dlclose(state_->modulePin);
    state_->modulePin = nullptr;
    return false;
  }
  state_->started = true;
  return true;
}

WaitResult WorkerThread::WaitForEnd(unsigned milliseconds) {
  std::unique_lock lock(state_->mutex);
  if (!state_->started) return WaitResult::Failed;
  if (state_->reaped) return WaitResult::Ended;
  if (!state_->endedSignal.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [&] { return state_->ended; }))
    return WaitResult::TimedOut;
  ::pthread_join(state_->thread, nullptr);
  state_->reaped = true;
  if (state_->modulePin != nullptr) ::dlclose(state_->modulePin);
  state_->modulePin = nullptr;
  return WaitResult::Ended;
}

bool WorkerThread::Running() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->reaped;
}

void WorkerThread::Abandon() {
  std::lock_guard lock(state_->mutex);
  if (!state_->started || state_->reaped) return;
  // The pin is never released: the thread may run until the process ends.
  ::pthread_detach(state_->thread);
  state_->reaped = true;
  state_->modulePin = nullptr;
}

}  // namespace zel::platform
