// SPDX-License-Identifier: MIT

#include <windows.h>

#include "host_lifecycle.h"

bool StillLoaded(const std::string& path) { return ::GetModuleHandleA(path.c_str()) != nullptr; }
