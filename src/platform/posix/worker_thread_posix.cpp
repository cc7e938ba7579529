// SPDX-License-Identifier: MIT
// The thread pins the shared object that holds its code (a second dlopen of
// it) from Start until it is reaped, so a host's dlclose cannot unmap code
// the thread still runs. A thread cannot drop that pin itself without
// returning into the code it may unmap, so a host thread drops it after
// pthread_join.
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <memory>

#include "platform/worker_thread_system.h"

namespace zel::platform::thread_system {
namespace {

struct Launch {
  ThreadEntry entry;
  void* arg;
};

void* ThreadMain(void* launch) {
  const Launch what = *static_cast<Launch*>(launch);
  delete static_cast<Launch*>(launch);
  what.entry(what.arg);
  return nullptr;
}

pthread_t AsThread(ThreadHandle handle) { return static_cast<pthread_t>(handle); }

}  // namespace

const bool kPinDroppedByThread = false;

ModulePin PinOwnModule() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&PinOwnModule), &info) == 0 || info.dli_fname == nullptr)
    return nullptr;
  // In an executable (the tests) this pins nothing that could go away.
  return ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
}

bool StartThread(ThreadEntry entry, void* arg, ModulePin, ThreadHandle* thread) {
  auto* launch = new Launch{entry, arg};
  pthread_t t;
  if (::pthread_create(&t, nullptr, &ThreadMain, launch) != 0) {
    delete launch;
    return false;
  }
  *thread = static_cast<ThreadHandle>(t);
  return true;
}

void JoinThread(ThreadHandle thread) { ::pthread_join(AsThread(thread), nullptr); }

void DetachThread(ThreadHandle thread) { ::pthread_detach(AsThread(thread)); }

void ReleasePin(ModulePin pin) {
  if (pin != nullptr) ::dlclose(pin);
}

}  // namespace zel::platform::thread_system
