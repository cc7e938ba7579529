// SPDX-License-Identifier: MIT
// Small services of the operating system. Any thread may call.
#pragma once

#include <cstdint>
#include <string>

namespace zel::platform {

void SleepMilliseconds(unsigned milliseconds);

// Dispatches the calling thread's pending window messages without waiting
// for one; nothing to do where there are no window messages.
void PumpPendingMessages();

// The local host's name, as HELO announces it; empty when unknown. Read
// from the system at the first call and kept: read again in a forked
// child's first call, and once `now` (seconds since the epoch, the
// caller's present) is a minute or more from the last reading, so that a
// renamed host shows within a minute. The calls between make no system
// call. The second form takes `now` from the system clock.
std::string LocalHostName(std::int64_t now);
std::string LocalHostName();

// What follows "charset=" in a mail's Content-Type when the settings name
// none: on Windows "windows-" and the number of the system's default ANSI
// code page, in which its hosts write 8-bit text; on Linux "utf-8", the
// text of every current distribution's locales.
std::string DefaultMailCharset();

// Seconds since 1970-01-01 00:00:00 UTC, now.
std::int64_t CurrentTimeSeconds();

// A moment in the local time zone, as the calendar shows it.
struct LocalTime {
  int year = 1970;   // full year, e.g. 2026
  int month = 0;     // 0 (January) to 11
  int day = 1;       // 1 to 31
  int weekday = 4;   // 0 (Sunday) to 6
  int hour = 0;      // 0 to 23
  int minute = 0;    // 0 to 59
  int second = 0;    // 0 to 60
  // How far that local time is ahead of UTC (west of Greenwich negative),
  // daylight saving included: 3600 for CET, 7200 for CEST, -12600 for NST.
  int utcOffsetSeconds = 0;
};

// Converts `seconds` since the epoch to local time in the process's time
// zone: TZ, else the system's (on Windows a TZ that the C runtime cannot
// read leaves the system's zone in force). The zone is read at the first
// call and again once `seconds` is a minute or more from the moment of the
// last reading: callers convert the present (a mail's Date, a log line's
// stamp), so a change of TZ or of the system's zone shows within a minute
// and the calls between make no system call. Daylight saving follows the
// zone's rules for the moment converted, reading or not. Touches no
// locale. false when the moment cannot be converted.
bool ToLocalTime(std::int64_t seconds, LocalTime& out);

}  // namespace zel::platform
