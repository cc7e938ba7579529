// SPDX-License-Identifier: MIT
// The calendar fields of a C runtime's broken-down time, as both backends'
// ToLocalTime give them, and the offset from UTC those fields imply. Any
// thread may call.
#pragma once

#include <cstdint>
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

// Days from 1970-01-01 to `day` `month` (0 to 11) `year` of the Gregorian
// calendar, negative before it.
constexpr std::int64_t DaysSinceEpoch(int year, int month, int day) {
  const std::int64_t y = static_cast<std::int64_t>(year) - (month < 2 ? 1 : 0);
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yearOfEra = y - era * 400;
  const std::int64_t shiftedMonth = (month + 10) % 12;  // March is 0
  const std::int64_t dayOfYear = (153 * shiftedMonth + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

// The offset from UTC at which the calendar fields of `local` show the
// moment `seconds`: the one offset that is always right, whichever source
// gave the fields.
constexpr std::int64_t OffsetOfCalendarFields(const LocalTime& local, std::int64_t seconds) {
  const std::int64_t asIfUtc = DaysSinceEpoch(local.year, local.month, local.day) * 86400 +
                               local.hour * 3600 + local.minute * 60 + local.second;
  return asIfUtc - seconds;
}

}  // namespace zel::platform
