#include "platform/system.h"

// winsock2.h must come before windows.h.
#include <winsock2.h>
#include <windows.h>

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

}  // namespace zel::platform
