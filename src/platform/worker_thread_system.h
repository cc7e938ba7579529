// SPDX-License-Identifier: MIT
// What the worker thread's state machine (worker_thread.cpp) and the name
// lookup's own threads (name_lookup.cpp) need from the system, one backend
// per system (posix/, win32/). The starting threads call these, except that
// the new thread runs ThreadEntry.
#pragma once

#include <cstdint>

namespace zel::platform::thread_system {

using ThreadHandle = std::uintptr_t;  // the system's record of one thread
using ModulePin = void*;              // a reference to the module holding our code; null for none
using ThreadEntry = void (*)(void* arg);

// A reference that keeps the module holding this code loaded; null when
// there is none to take (in an executable).
ModulePin PinOwnModule();
// Starts a thread running entry(arg). Where the system lets a thread drop
// a module reference on its way out without returning into the module,
// the thread drops `pin` so (PinDroppedByThread); else the pin is left to
// ReleasePin after the join. False when no thread could be started; the
// pin is then still the caller's.
bool StartThread(ThreadEntry entry, void* arg, ModulePin pin, ThreadHandle* thread);
// Whether a started thread drops its pin itself.
extern const bool kPinDroppedByThread;
// Waits for an ended thread to be gone and frees its record.
void JoinThread(ThreadHandle thread);
// Frees the record of a thread left to run on its own.
void DetachThread(ThreadHandle thread);
// Drops a reference taken by PinOwnModule; it may be the module's last.
void ReleasePin(ModulePin pin);

}  // namespace zel::platform::thread_system
