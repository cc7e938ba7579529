// SPDX-License-Identifier: MIT

#include "platform/process_environment.h"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

namespace zel::platform {
namespace {

// The forks between the process that loaded this module and this one.
// Counted by the child handler, which runs in the child before fork()
// returns there; a raw clone() runs no handler, but its process id differs.
std::atomic<std::uint32_t> forks{0};

// This process's id, kept so that a mail's Message-ID costs no system
// call: taken at the first use and again by the child handler. A child
// made without fork()'s handlers (a raw clone(), _Fork()) of a process
// with threads may run only async-signal-safe code, which composing a
// mail is not; ProcessIdentity asks the system for that case.
std::atomic<std::uint32_t> ownId{0};

void CountFork() {
  forks.fetch_add(1);
  ownId.store(static_cast<std::uint32_t>(::getpid()));
}

[[maybe_unused]] const bool kForksCounted = ::pthread_atfork(nullptr, nullptr, &CountFork) == 0;

}  // namespace

std::uint32_t ProcessId() {
  std::uint32_t id = ownId.load(std::memory_order_relaxed);
  if (id == 0) {
    id = static_cast<std::uint32_t>(::getpid());
    ownId.store(id, std::memory_order_relaxed);
  }
  return id;
}

std::uint32_t ForkCount() { return forks.load(); }

std::uint64_t ProcessIdentity() {
  return (static_cast<std::uint64_t>(forks.load()) << 32) | static_cast<std::uint32_t>(::getpid());
}

std::optional<std::string> EnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::vector<std::string> SettingsSearchList(std::vector<std::string>& notes, const std::string& /*libraryPath*/) {
  std::vector<std::string> list;
  // The XDG base directory rule: a relative XDG_CONFIG_HOME is ignored.
  const auto xdg = EnvironmentVariable("XDG_CONFIG_HOME");
  const auto home = EnvironmentVariable("HOME");
  std::string base, place;
  if (xdg && !xdg->empty() && (*xdg)[0] == '/') {
    base = *xdg;
    place = "XDG_CONFIG_HOME";
  } else if (home && !home->empty()) {
    base = *home;
    place = "HOME";
  }
  if (!base.empty()) {
    // Only a folder found and owned by someone else is left out: one that
    // cannot even be looked at might be this user's own behind a mode
    // slip, and its refusal then keeps the file's security in force.
    struct stat st {};
    if (::stat(base.c_str(), &st) == 0 && st.st_uid != ::geteuid())
      notes.push_back(place + " " + base + " belongs to uid " + std::to_string(st.st_uid) + ", not to this uid " +
                      std::to_string(::geteuid()) + ": no settings file of this user can be there; not looked for");
    else
      list.push_back(base + (place == "HOME" ? "/.config" : "") + "/zelmail/zelmail.conf");
  }
  list.push_back("/etc/zelmail.conf");
  return list;
}

char PathListSeparator() { return ':'; }

}  // namespace zel::platform
