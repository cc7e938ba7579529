#include "platform/system.h"

#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <ctime>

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

// Linux has no code pages; 8-bit text is passed through as the hosts'
// Western Windows systems write it.
std::string DefaultAnsiCodePage() { return "1252"; }

std::int64_t CurrentTimeSeconds() { return static_cast<std::int64_t>(::time(nullptr)); }

namespace {

// localtime_r need not look at the zone again after its first use, and
// tzset() costs a stat of /etc/localtime when TZ is unset; so the zone is
// read again when TZ changed, and at least once a minute otherwise.
void RefreshTimeZone() {
  static std::mutex mutex;
  static bool everRead = false;
  static bool lastTzSet = false;
  static std::string lastTz;
  static std::int64_t lastRead = 0;
  const std::lock_guard lock(mutex);
  const char* tz = ::getenv("TZ");
  const std::int64_t now = CurrentTimeSeconds();
  const bool sameTz = tz != nullptr ? lastTzSet && lastTz == tz : !lastTzSet;
  if (everRead && sameTz && now >= lastRead && now - lastRead < 60) return;
  ::tzset();
  lastTzSet = tz != nullptr;
  lastTz = tz != nullptr ? tz : "";
  lastRead = now;
  everRead = true;
}

}  // namespace

bool ToLocalTime(std::int64_t seconds, LocalTime& out) {
  const time_t t = static_cast<time_t>(seconds);
  if (static_cast<std::int64_t>(t) != seconds) return false;
  RefreshTimeZone();
  tm parts{};
  if (::localtime_r(&t, &parts) == nullptr) return false;
  CopyCalendarFields(parts, out);
  // tm_zone (BSD and glibc) names the zone in force at that moment; the
  // zone's name does not depend on the locale.
  out.zoneName = parts.tm_zone != nullptr ? parts.tm_zone : "";
  return true;
}

}  // namespace zel::platform
