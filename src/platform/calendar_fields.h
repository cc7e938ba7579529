// The calendar fields of a C runtime's broken-down time, as both backends'
// ToLocalTime give them (the zone's name is each backend's own). Any
// thread may call.
#pragma once

#include <ctime>

#include "platform/system.h"

namespace zel::platform {

inline void CopyCalendarFields(const std::tm& parts, LocalTime& out) {
  out.year = parts.tm_year + 1900;
  out.month = parts.tm_mon;
  out.day = parts.tm_mday;
  out.weekday = parts.tm_wday;
  out.hour = parts.tm_hour;
  out.minute = parts.tm_min;
  out.second = parts.tm_sec;
}

}  // namespace zel::platform
