// SPDX-License-Identifier: MIT
// The system's resolver takes no time limit of ours: a name server that
// never answers holds getaddrinfo for as long as the resolver's own
// retries last, past any bound of MAIL_Done. So a name (not an address,
// which needs no resolver) is looked up on a thread of its own while the
// caller waits for the answer or the cut-off, whichever comes first. At the
// cut-off the caller leaves; the lookup thread finishes alone and frees
// what it found.
//
// The lookup thread runs our code, so it pins the module that holds it
// (as the worker does), and a host's unload cannot unmap code under it.
// On Windows the thread drops the pin as it ends; elsewhere the caller
// drops it after joining a lookup that answered in time, and an abandoned
// lookup keeps the module loaded until the process ends. That is marked
// (ModuleKeptByAbandonedLookup), so that a host that unloads and loads the
// library again, and gets the kept instance back, still gets a mailer that
// delivers (mailer_library.cpp).
#include "platform/name_lookup.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/stream_socket_system.h"
#include "platform/worker_thread_system.h"

namespace zel::platform {
namespace {

namespace sys = socket_system;
namespace threads = thread_system;

std::atomic<bool> keptForGood{false};

// Shared by the caller and the lookup thread; the last one out frees it.
struct Lookup {
  Lookup(std::string h, unsigned p) : host(std::move(h)), port(p) {}
  const std::string host;
  const unsigned port;
  std::mutex mutex;
  std::condition_variable answered;
  bool done = false;
  bool abandoned = false;
  const addrinfo* addresses = nullptr;
  int error = 0;
};

void RunLookup(void* arg) {
  const std::unique_ptr<std::shared_ptr<Lookup>> own(static_cast<std::shared_ptr<Lookup>*>(arg));
  Lookup& lookup = **own;
  int error = 0;
  const addrinfo* addresses = sys::Resolve(lookup.host, lookup.port, false, &error);
  {
    std::lock_guard lock(lookup.mutex);
    if (!lookup.abandoned) {
      lookup.addresses = addresses;
      lookup.error = error;
      addresses = nullptr;
    }
    lookup.done = true;
    lookup.answered.notify_all();
  }
  if (addresses != nullptr) sys::FreeAddresses(addresses);
}

}  // namespace

const addrinfo* LookUp(const std::string& host, unsigned port, const CutOff* cutOff, int* error) {
  *error = 0;
  if (cutOff == nullptr) return sys::Resolve(host, port, false, error);
  if (const addrinfo* numeric = sys::Resolve(host, port, true, error)) return numeric;
  *error = 0;
  if (cutOff->Passed()) return nullptr;

  auto lookup = std::make_shared<Lookup>(host, port);
  auto* threadRef = new std::shared_ptr<Lookup>(lookup);
  const threads::ModulePin pin = threads::PinOwnModule();
  threads::ThreadHandle thread = 0;
  if (!threads::StartThread(&RunLookup, threadRef, pin, &thread)) {
    delete threadRef;
    threads::ReleasePin(pin);
    return sys::Resolve(host, port, false, error);  // no thread to be had: as before, without a limit
  }
  std::unique_lock lock(lookup->mutex);
  while (!lookup->done) {
    if (cutOff->Passed()) {
      lookup->abandoned = true;
      lock.unlock();
      keptForGood.store(true);
      threads::DetachThread(thread);  // a pin the thread does not drop stays for good
      return nullptr;
    }
    lookup->answered.wait_until(lock, cutOff->WakeFor(CutOff::Clock::time_point::max()));
  }
  const addrinfo* addresses = lookup->addresses;
  *error = lookup->error;
  lock.unlock();
  threads::JoinThread(thread);
  if (!threads::kPinDroppedByThread) threads::ReleasePin(pin);
  return addresses;
}

bool ModuleKeptByAbandonedLookup() { return keptForGood.load(); }

void KeepModuleForAbandonedLookup() {
  // Taken once, never dropped.
  [[maybe_unused]] static const threads::ModulePin kept = threads::PinOwnModule();
  keptForGood.store(true);
}

}  // namespace zel::platform
