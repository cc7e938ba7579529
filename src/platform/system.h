// Small services of the operating system. Any thread may call.
#pragma once

#include <string>

namespace zel::platform {

void SleepMilliseconds(unsigned milliseconds);

// Dispatches the calling thread's pending window messages without waiting
// for one; nothing to do where there are no window messages.
void PumpPendingMessages();

// The local host's name, as HELO announces it; empty when unknown.
std::string LocalHostName();

// The number of the system's default ANSI code page, as text.
std::string DefaultAnsiCodePage();

}  // namespace zel::platform
