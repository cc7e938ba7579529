// SPDX-License-Identifier: MIT
// What the lifecycle host asks of its system directly.
#pragma once

#include <string>

// True while the library at `path` is still mapped into this process.
bool StillLoaded(const std::string& path);

// Starts the system's TLS library in the host itself, before the library
// is loaded, as a host that uses it for its own connections does.
void StartTlsLibraryInTheHost();
