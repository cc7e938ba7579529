// SPDX-License-Identifier: MIT

#include "platform/system.h"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/calendar_fields.h"
#include "platform/win32/winsock.h"

namespace zel::platform {

namespace win32 {

bool WinsockReady() {
  // A magic static: the first caller starts Winsock, racing callers wait.
  static const bool ready = [] {
    WSADATA data{};
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace win32

void SleepMilliseconds(unsigned milliseconds) { ::Sleep(milliseconds); }

void PumpPendingMessages() {
  MSG message;
  while (::PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
  }
}

namespace {

// A reading older than this, or from after the present (the clock went
// back), is taken again.
constexpr std::int64_t kReadAgainSeconds = 60;

bool Stale(bool read, std::int64_t readAt, std::int64_t now) {
  return !read || now - readAt >= kReadAgainSeconds || now < readAt;
}

}  // namespace

// Kept as on POSIX: every mail asks (HELO, the Message-ID), and Winsock's
// gethostname goes to the system each time. Windows has no fork.
std::string LocalHostName(std::int64_t now) {
  // A plain array: it outlives every thread that may still compose.
  static std::mutex mutex;
  static char kept[256] = {};
  static std::int64_t readAt = 0;
  static bool read = false;
  std::lock_guard lock(mutex);
  if (Stale(read, readAt, now)) {
    char name[sizeof kept] = {};
    if (!win32::WinsockReady() || ::gethostname(name, sizeof name - 1) != 0) name[0] = '\0';
    std::memcpy(kept, name, sizeof kept);
    readAt = now;
    read = true;
  }
  return kept;
}

std::string LocalHostName() { return LocalHostName(CurrentTimeSeconds()); }

std::string DefaultMailCharset() {
  char codePage[10] = {};
  if (::GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, codePage,
                       sizeof codePage) == 0 ||
      codePage[0] == '\0')
    return "windows-1252";  // the Western code page, the most common one
  return std::string("windows-") + codePage;
}

std::int64_t CurrentTimeSeconds() { return static_cast<std::int64_t>(::_time64(nullptr)); }

namespace {

// The C runtime reads TZ as "tzn[+|-]hh[:mm[:ss]][dzn]", three letters
// first. A zone database name such as "Europe/Berlin" (which Wine takes from
// its host's TZ, and sets the system's zone from) it would misread as UTC.
bool CrtReadsZoneRule(const char* tz) {
  if (tz == nullptr) return false;
  for (int i = 0; i < 3; ++i)
    if (!std::isalpha(static_cast<unsigned char>(tz[i]))) return false;
  const char next = tz[3];
  return next == '\0' || next == '+' || next == '-' || std::isdigit(static_cast<unsigned char>(next));
}

bool CrtLocalTime(std::int64_t seconds, LocalTime& out) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  tm parts{};
  {
    // The runtime's zone globals are rewritten by each _tzset: one caller
    // at a time (refused callers and the worker compose at once).
    static std::mutex zone;
    static std::int64_t readAt = 0;
    static bool read = false;
    std::lock_guard lock(zone);
    // localtime does not look at TZ again by itself; once a minute is
    // enough (system.h).
    if (Stale(read, readAt, seconds)) {
      ::_tzset();
      readAt = seconds;
      read = true;
    }
    if (::_localtime64_s(&parts, &t) != 0) return false;
  }
  CopyCalendarFields(parts, out);
  return true;
}

// The system's own zone, with its daylight saving rules, as Windows applies
// them to that moment.
bool SystemLocalTime(std::int64_t seconds, LocalTime& out) {
  constexpr std::int64_t kSince1601 = 11644473600;  // FILETIME counts from 1601
  constexpr std::int64_t kLast = 900000000000;      // well inside FILETIME's range
  if (seconds < -kSince1601 || seconds > kLast) return false;
  const std::uint64_t ticks = static_cast<std::uint64_t>(seconds + kSince1601) * 10000000u;
  FILETIME fileTime{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{}, local{};
  if (!::FileTimeToSystemTime(&fileTime, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local))
    return false;
  out.year = local.wYear;
  out.month = local.wMonth - 1;
  out.day = local.wDay;
  out.hour = local.wHour;
  out.minute = local.wMinute;
  out.second = local.wSecond;
  // 1970-01-01 was a Thursday.
  const std::int64_t days = DaysSinceEpoch(out.year, out.month, out.day);
  out.weekday = static_cast<int>(((days + 4) % 7 + 7) % 7);
  return true;
}

}  // namespace

// TZ, when the C runtime can read it, as Windows programs take it; else the
// system's zone. The offset comes from the same fields as the time, so the
// two always agree.
bool ToLocalTime(std::int64_t seconds, LocalTime& out) {
  const bool converted = CrtReadsZoneRule(std::getenv("TZ")) ? CrtLocalTime(seconds, out)
                                                             : SystemLocalTime(seconds, out);
  if (!converted) return false;
  out.utcOffsetSeconds = static_cast<int>(OffsetOfCalendarFields(out, seconds));
  return true;
}

}  // namespace zel::platform
