// The thread pins the module that holds its code (GetModuleHandleEx takes a
// reference) from Start until its very end, and drops the pin itself with
// FreeLibraryAndExitThread, which never returns into the module. So a host
// that frees the library while the worker runs leaves the module mapped,
// and the last FreeLibrary, wherever it happens, unloads only code that no
// thread runs any more. The thread handle stays open until the state goes,
// so any number of host threads may wait on it at once.
#include "platform/worker_thread.h"

#include <windows.h>

#include <mutex>

namespace zel::platform {

struct WorkerThread::State {
  ~State() {
    if (thread != nullptr) ::CloseHandle(thread);
  }
  std::mutex mutex;
  bool started = false;
  bool reaped = false;
  HANDLE thread = nullptr;
  HMODULE modulePin = nullptr;
  std::function<void()> body;
};

namespace {

HMODULE PinOwnModule() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&PinOwnModule), &module))
    return nullptr;
  return module;
}

// Runs the body and lets go of everything the thread owns. The thread's own
// reference keeps the state alive for an abandoned thread.
void RunBody(std::shared_ptr<WorkerThread::State>* ref) {
  std::unique_ptr<std::shared_ptr<WorkerThread::State>> own(ref);
  WorkerThread::State& state = **own;
  try {
    state.body();
  } catch (...) {
    // The body lets nothing out; should it, the thread still ends in order.
  }
  state.body = nullptr;
}

DWORD WINAPI ThreadMain(LPVOID arg) {
  auto* ref = static_cast<std::shared_ptr<WorkerThread::State>*>(arg);
  const HMODULE pin = (*ref)->modulePin;
  RunBody(ref);
  // No destructor of ours may run after this: the module may go with it.
  if (pin != nullptr) ::FreeLibraryAndExitThread(pin, 0);
  return 0;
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
  state_->thread = ::CreateThread(nullptr, 0, &ThreadMain, threadRef, 0, nullptr);
  if (state_->thread == nullptr) {
    delete threadRef;
    state_->body = nullptr;
    if (state_->modulePin != nullptr) ::FreeLibrary(state_->modulePin);
    state_->modulePin = nullptr;
    return false;
  }
  state_->started = true;
  return true;
}

WaitResult WorkerThread::WaitForEnd(unsigned milliseconds) {
  HANDLE thread;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->started) return WaitResult::Failed;
    if (state_->reaped) return WaitResult::Ended;
    thread = state_->thread;
  }
  // Waited for without the lock; the handle is closed only with the state.
  switch (::WaitForSingleObject(thread, milliseconds)) {
    case WAIT_OBJECT_0: {
      std::lock_guard lock(state_->mutex);
      state_->reaped = true;
      return WaitResult::Ended;
    }
    case WAIT_TIMEOUT:
      return WaitResult::TimedOut;
    default:
      return WaitResult::Failed;
  }
}

bool WorkerThread::Running() const {
  std::lock_guard lock(state_->mutex);
  return state_->started && !state_->reaped;
}

void WorkerThread::Abandon() {
  std::lock_guard lock(state_->mutex);
  if (!state_->started || state_->reaped) return;
  // The thread keeps its pin and drops it itself when it ends, if ever.
  state_->reaped = true;
}

}  // namespace zel::platform
