// SPDX-License-Identifier: MIT
// The thread pins the module that holds its code (GetModuleHandleEx takes a
// reference) from Start until its very end, and drops the pin itself with
// FreeLibraryAndExitThread, which never returns into the module. So a host
// that frees the library while the worker runs leaves the module mapped,
// and the last FreeLibrary, wherever it happens, unloads only code that no
// thread runs any more.
#include <windows.h>

#include "platform/worker_thread_system.h"

namespace zel::platform::thread_system {
namespace {

struct Launch {
  ThreadEntry entry;
  void* arg;
  HMODULE pin;
};

DWORD WINAPI ThreadMain(LPVOID launch) {
  const Launch what = *static_cast<Launch*>(launch);
  delete static_cast<Launch*>(launch);
  what.entry(what.arg);
  // No code of ours may run after this: the module may go with it.
  if (what.pin != nullptr) ::FreeLibraryAndExitThread(what.pin, 0);
  return 0;
}

HANDLE AsHandle(ThreadHandle handle) { return reinterpret_cast<HANDLE>(handle); }

}  // namespace

const bool kPinDroppedByThread = true;

ModulePin PinOwnModule() {
  HMODULE module = nullptr;
  if (!::GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCSTR>(&PinOwnModule), &module))
    return nullptr;
  return module;
}

bool StartThread(ThreadEntry entry, void* arg, ModulePin pin, ThreadHandle* thread) {
  auto* launch = new Launch{entry, arg, static_cast<HMODULE>(pin)};
  const HANDLE t = ::CreateThread(nullptr, 0, &ThreadMain, launch, 0, nullptr);
  if (t == nullptr) {
    delete launch;
    return false;
  }
  *thread = reinterpret_cast<ThreadHandle>(t);
  return true;
}

void JoinThread(ThreadHandle thread) {
  ::WaitForSingleObject(AsHandle(thread), INFINITE);
  ::CloseHandle(AsHandle(thread));
}

void DetachThread(ThreadHandle thread) { ::CloseHandle(AsHandle(thread)); }

void ReleasePin(ModulePin pin) {
  if (pin != nullptr) ::FreeLibrary(static_cast<HMODULE>(pin));
}

}  // namespace zel::platform::thread_system
