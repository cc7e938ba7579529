// SPDX-License-Identifier: MIT
// The end of the process, and our steps in OpenSSL and libcurl
// -------------------------------------------------------------
// exit() runs the exit handlers while every other thread goes on. A host
// that started OpenSSL itself before it loaded this library has OpenSSL's
// cleanup among its handlers, and that frees OpenSSL's global state (its
// locks, its algorithms) under whatever our worker is doing in it: SMTP
// TLS, the kept session and context, or a token fetch through libcurl,
// which runs over the same OpenSSL.
//
// The rule:
// 1. At load the library tells OpenSSL to register no cleanup of its own.
//    A host that started OpenSSL first has registered it already; a later
//    start, by anyone, registers none.
// 2. Every call of ours into OpenSSL or libcurl runs inside a LibraryStep,
//    counted in one atomic word with the mark of the end.
// 3. The destructors of this module run at exit, registered at load and so
//    after a cleanup the host registered before it: they run first. (Static
//    objects rather than atexit(): an unload runs them with the module, and
//    no handler is left to call into code that the unload took away.) The
//    first of them marks the end. From then on no step enters: it fails at
//    once ("the process is ending"), so the session it belongs to ends and
//    the mail is reported cut off. The steps in flight are waited for: each
//    is CPU work on memory buffers, or a libcurl request that looks every
//    50 ms whether to leave, and aborts (libcurl's resolver thread is
//    not waited for: it never enters OpenSSL). At exit every thread still
//    runs, so the wait ends in that time; it is bounded all the same
//    (kLongestWait), and what a step still holds past it is left alone.
//    Then the caches of kept TLS state are freed, and only then may the
//    host's cleanup run.
// 4. MAIL_Done called from an exit handler that runs after these
//    destructors (one the host registered before it loaded the library)
//    sees ProcessEnding(): it cuts the drain off at once and waits for the
//    worker only briefly (mailer_library.cpp); nothing waits for a step
//    that will never be let in.
// 5. A forked child has a copy of the count that counts the parent's
//    threads, and OpenSSL's locks as those threads held them. The child
//    handler marks the end there: no step enters in the child (the library
//    takes no mails in it anyway), its exit waits for nothing and frees
//    none of the parent's caches.
//
// A mutex would not do: a step that comes after the end would wait on it
// for ever, and with it a MAIL_Done that waits for the worker, and a child
// forked while a step held it would hang in exit().
#include "platform/process_end.h"

#include <openssl/crypto.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <ctime>

namespace zel::platform {
namespace {

constexpr unsigned kEnded = 1u << 31;
constexpr std::chrono::milliseconds kLongestWait{3000};
constexpr std::chrono::milliseconds kWaitSlice{10};

// kEnded, and below it the steps inside.
constinit std::atomic<unsigned> steps{0};
constinit std::atomic<bool> ending{false};
constinit std::atomic<bool> forked{false};
// Plain POSIX objects: never destroyed, so a step that leaves after every
// destructor of the module has run still finds them.
pthread_mutex_t leftMutex = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t left = PTHREAD_COND_INITIALIZER;

void Leave() {
  if (steps.fetch_sub(1, std::memory_order_acq_rel) - 1 != kEnded) return;
  pthread_mutex_lock(&leftMutex);
  pthread_cond_broadcast(&left);
  pthread_mutex_unlock(&leftMutex);
}

// The child's one thread; nothing else runs here.
void AfterForkInChild() {
  forked.store(true);
  steps.store(kEnded);
}

[[maybe_unused]] const bool kForkHandled = ::pthread_atfork(nullptr, nullptr, &AfterForkInChild) == 0;

struct EndOfSteps {
  EndOfSteps() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }
  ~EndOfSteps() { EndLibrarySteps(); }
  EndOfSteps(const EndOfSteps&) = delete;
  EndOfSteps& operator=(const EndOfSteps&) = delete;
};
EndOfSteps endOfSteps;

}  // namespace

bool ProcessEnding() { return ending.load(); }

LibraryStep::LibraryStep() : entered_((steps.fetch_add(1, std::memory_order_acq_rel) & kEnded) == 0) {
  // Refused: not counted, and no wake-up (the end looks again each slice).
  if (!entered_) steps.fetch_sub(1, std::memory_order_acq_rel);
}

LibraryStep::~LibraryStep() {
  if (entered_) Leave();
}

bool LibraryStep::ToLeave() { return (steps.load(std::memory_order_acquire) & kEnded) != 0; }

bool EndLibrarySteps() {
  ending.store(true);
  steps.fetch_or(kEnded, std::memory_order_acq_rel);
  if (forked.load()) return false;
  const auto deadline = std::chrono::steady_clock::now() + kLongestWait;
  pthread_mutex_lock(&leftMutex);
  while (steps.load(std::memory_order_acquire) != kEnded && std::chrono::steady_clock::now() < deadline) {
    // A short slice on the system clock the condition uses: a refused step
    // may have hidden the last leave's wake-up.
    timespec until{};
    clock_gettime(CLOCK_REALTIME, &until);
    until.tv_nsec += std::chrono::nanoseconds(kWaitSlice).count();
    if (until.tv_nsec >= 1000000000L) {
      until.tv_sec += 1;
      until.tv_nsec -= 1000000000L;
    }
    pthread_cond_timedwait(&left, &leftMutex, &until);
  }
  pthread_mutex_unlock(&leftMutex);
  return steps.load(std::memory_order_acquire) == kEnded;
}

}  // namespace zel::platform
