// SPDX-License-Identifier: MIT
// The host name and the time zone are read from the system once and then
// kept, each with the moment of its reading: every mail needs both (HELO,
// the Message-ID's domain, the Date line), and each reading is a system
// call (uname; tzset's stat of /etc/localtime without TZ), which on a
// virtual machine costs more than composing the whole header. Each is read
// again once the caller's present is a minute from that moment; the host
// name also in a forked child (which may have a namespace of its own).
//
// Several threads compose at once (refused callers keeping their dead
// letters, and the worker), so each kept value has its mutex. Around a
// fork the forking thread holds both (the handlers below): the child then
// never finds one held by a thread it does not have, nor glibc's own zone
// lock held by one of ours inside tzset or localtime_r.
#include "platform/system.h"

#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/calendar_fields.h"

namespace zel::platform {
namespace {

// A reading older than this, or from after the present (the clock went
// back), is taken again.
constexpr std::int64_t kReadAgainSeconds = 60;

bool Stale(bool read, std::int64_t readAt, std::int64_t now) {
  return !read || now - readAt >= kReadAgainSeconds || now < readAt;
}

// Plain arrays: the kept values outlive every thread, including one that
// composes while the process runs its exit handlers.
struct HostName {
  std::mutex mutex;
  char name[256] = {};
  std::size_t length = 0;
  std::int64_t readAt = 0;
  bool read = false;  // false at the start and in a forked child
};
constinit HostName hostName;

struct Zone {
  std::mutex mutex;
  std::int64_t readAt = 0;
  bool read = false;
};
constinit Zone zone;

void BeforeFork() {
  hostName.mutex.lock();
  zone.mutex.lock();
}
void AfterForkInParent() {
  zone.mutex.unlock();
  hostName.mutex.unlock();
}
void AfterForkInChild() {
  hostName.read = false;
  zone.mutex.unlock();
  hostName.mutex.unlock();
}

[[maybe_unused]] const bool kForkHandled =
    ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild) == 0;

}  // namespace

void SleepMilliseconds(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void PumpPendingMessages() {}

std::string LocalHostName(std::int64_t now) {
  std::lock_guard lock(hostName.mutex);
  if (Stale(hostName.read, hostName.readAt, now)) {
    char name[sizeof hostName.name] = {};
    const bool named = ::gethostname(name, sizeof name - 1) == 0;
    hostName.length = named ? std::strlen(name) : 0;
    std::memcpy(hostName.name, name, hostName.length);
    hostName.readAt = now;
    hostName.read = true;
  }
  return std::string(hostName.name, hostName.length);
}

std::string LocalHostName() { return LocalHostName(CurrentTimeSeconds()); }

// Linux has no code pages; a host's 8-bit text is UTF-8 wherever its locale
// is a current one.
std::string DefaultMailCharset() { return "utf-8"; }

std::int64_t CurrentTimeSeconds() { return static_cast<std::int64_t>(::time(nullptr)); }

bool ToLocalTime(std::int64_t seconds, LocalTime& out) {
  const time_t t = static_cast<time_t>(seconds);
  if (static_cast<std::int64_t>(t) != seconds) return false;
  tm parts{};
  {
    // localtime_r does not look at TZ again after its first use; tzset
    // makes a host's change of zone count. glibc guards the zone with a
    // lock of its own that a thread checker cannot see: ours puts one
    // caller at a time through.
    std::lock_guard lock(zone.mutex);
    if (Stale(zone.read, zone.readAt, seconds)) {
      ::tzset();
      zone.readAt = seconds;
      zone.read = true;
    }
    if (::localtime_r(&t, &parts) == nullptr) return false;
  }
  CopyCalendarFields(parts, out);
  // tm_gmtoff (BSD and glibc) is the offset in force at that moment.
  out.utcOffsetSeconds = static_cast<int>(parts.tm_gmtoff);
  return true;
}

}  // namespace zel::platform
