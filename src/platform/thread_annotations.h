// SPDX-License-Identifier: MIT
// Clang's thread safety analysis (-Wthread-safety): these mark which lock
// guards a member and which functions need, take or give back a lock, so a
// Clang build checks every access at compile time. Other compilers see
// nothing.
#pragma once

#if defined(__clang__)
#define ZEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define ZEL_THREAD_ANNOTATION(x)
#endif

// A type that is a lock.
#define CAPABILITY(name) ZEL_THREAD_ANNOTATION(capability(name))
// An object that holds a lock for its own lifetime.
#define SCOPED_CAPABILITY ZEL_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held.
#define GUARDED_BY(lock) ZEL_THREAD_ANNOTATION(guarded_by(lock))
// A function called only with the lock(s) held.
#define REQUIRES(...) ZEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function that takes / gives back the lock(s) (none named: the object itself).
#define ACQUIRE(...) ZEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) ZEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function called only without the lock(s).
#define EXCLUDES(...) ZEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that returns a reference to the lock.
#define RETURN_CAPABILITY(lock) ZEL_THREAD_ANNOTATION(lock_returned(lock))
// A function the analysis leaves alone; say why where it is used.
#define NO_THREAD_SAFETY_ANALYSIS ZEL_THREAD_ANNOTATION(no_thread_safety_analysis)
