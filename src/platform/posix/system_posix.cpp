// SPDX-License-Identifier: MIT

#include "platform/system.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "platform/calendar_fields.h"

namespace zel::platform {

void SleepMilliseconds(unsigned milliseconds) {
  timespec left{static_cast<time_t>(milliseconds / 1000),
                static_cast<long>(milliseconds % 1000) * 1000000L};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void PumpPendingMessages() {}

std::string LocalHostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// Linux has no code pages; a host's 8-bit text is UTF-8 wherever its locale
// is a current one.
std::string DefaultMailCharset() { return "utf-8"; }

std::int64_t CurrentTimeSeconds() { return static_cast<std::int64_t>(::time(nullptr)); }

bool ToLocalTime(std::int64_t seconds, LocalTime& out) {
  const time_t t = static_cast<time_t>(seconds);
  if (static_cast<std::int64_t>(t) != seconds) return false;
  tm parts{};
  {
    // localtime_r need not look at TZ again after its first use; tzset makes
    // a host's change of zone count from the next mail on. glibc guards the
    // zone with a lock of its own that a thread checker cannot see, and
    // several threads compose at once (refused callers keeping their dead
    // letters, and the worker): ours puts one at a time through.
    static constinit std::mutex zone;
    std::lock_guard lock(zone);
    ::tzset();
    if (::localtime_r(&t, &parts) == nullptr) return false;
  }
  CopyCalendarFields(parts, out);
  // tm_gmtoff (BSD and glibc) is the offset in force at that moment.
  out.utcOffsetSeconds = static_cast<int>(parts.tm_gmtoff);
  return true;
}

}  // namespace zel::platform
