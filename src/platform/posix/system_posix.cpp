#include "platform/system.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>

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

}  // namespace zel::platform
