// SPDX-License-Identifier: MIT
// A named mutex is a kernel mutex under the given name, created unowned
// with default security; a holder that dies leaves it abandoned, and the
// next waiter gets it. Where the name cannot be had (taken by another kind
// of object, or by a mutex we may not open), a private lock stands in. The
// private lock is taken first in every case: it orders this process's
// threads before they wait on the kernel object, and it guards the handle.
#include "platform/named_mutex.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace zel::platform {

struct NamedMutex::State {
  std::mutex local;
  HANDLE handle = nullptr;
  EarlierCutOff cutOff;
  bool kernelHeld = false;  // under `local`: whether this hold owns the kernel mutex too
};

namespace {

// How long one wait on the kernel mutex lasts before it looks whether a
// cut-off was set meanwhile.
DWORD NextWait(const EarlierCutOff& cutOff) {
  if (!cutOff.Any()) return INFINITE;
  const auto most = std::chrono::duration_cast<std::chrono::milliseconds>(CutOff::kLookAgain);
  const auto now = CutOff::Clock::now();
  const auto wait = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(cutOff.WakeFor(now + most) - now),
                               std::chrono::milliseconds(0), most);
  return static_cast<DWORD>(wait.count());
}

}  // namespace

NamedMutex::NamedMutex(const std::string& name) : state_(std::make_unique<State>()) {
  if (!name.empty()) state_->handle = ::CreateMutexA(nullptr, FALSE, name.c_str());
}

// Windows keeps named objects in a namespace, not a directory: the test
// name goes in as a prefix, so tests stay apart from the real objects.
NamedMutex::NamedMutex(const std::string& name, const std::string& directory)
    : NamedMutex(directory.empty() || name.empty() ? name : directory + "_" + name) {}

NamedMutex::~NamedMutex() {
  if (state_->handle != nullptr) ::CloseHandle(state_->handle);
}

void NamedMutex::EndWaitsAt(const CutOff* cutOff, const CutOff* orAt) { state_->cutOff = EarlierCutOff(cutOff, orAt); }

void NamedMutex::Lock() {
  state_->local.lock();
  if (state_->handle == nullptr) return;
  for (;;) {
    // An abandoned mutex is ours now, like a released one.
    const DWORD r = ::WaitForSingleObject(state_->handle, NextWait(state_->cutOff));
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) {
      state_->kernelHeld = true;
      return;
    }
    if (r != WAIT_TIMEOUT) break;
    if (state_->cutOff.Passed()) return;  // another process holds it past the bound
  }
  // The handle no longer works: go on with the private lock rather than
  // run unguarded.
  ::CloseHandle(state_->handle);
  state_->handle = nullptr;
}

void NamedMutex::Unlock() {
  if (state_->kernelHeld) ::ReleaseMutex(state_->handle);
  state_->kernelHeld = false;
  state_->local.unlock();
}

bool NamedMutex::IsSystemWide() const { return state_->handle != nullptr; }

bool NamedMutex::HoldsSystemWide() const { return state_->kernelHeld; }

}  // namespace zel::platform
