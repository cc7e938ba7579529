#include "platform/system.h"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <windows.h>

#include <ctime>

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

std::string LocalHostName() {
  char name[256] = {};
  if (!win32::WinsockReady() || ::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

std::string DefaultAnsiCodePage() {
  char codePage[10] = {};
  if (::GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_IDEFAULTANSICODEPAGE, codePage,
                       sizeof codePage) == 0 ||
      codePage[0] == '\0')
    return "1252";  // as the posix backend answers
  return codePage;
}

std::int64_t CurrentTimeSeconds() { return static_cast<std::int64_t>(::_time64(nullptr)); }

// The C runtime's local time and zone name, as its strftime("%Z") shows
// them: from TZ when it is set, else from the system's zone settings.
bool ToLocalTime(std::int64_t seconds, LocalTime& out) {
  const __time64_t t = static_cast<__time64_t>(seconds);
  ::_tzset();  // localtime does not look at TZ again by itself
  tm parts{};
  if (::_localtime64_s(&parts, &t) != 0) return false;
  CopyCalendarFields(parts, out);
  char zone[128];
  const size_t n = std::strftime(zone, sizeof zone, "%Z", &parts);
  out.zoneName.assign(zone, n);
  return true;
}

}  // namespace zel::platform
