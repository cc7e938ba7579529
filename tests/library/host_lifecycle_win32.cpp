// SPDX-License-Identifier: MIT

#include <windows.h>

#include "host_lifecycle.h"

bool StillLoaded(const std::string& path) { return ::GetModuleHandleA(path.c_str()) != nullptr; }

// Schannel is the system's and keeps no exit-time cleanup of the host's.
void StartTlsLibraryInTheHost() {}
