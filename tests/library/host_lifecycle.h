// SPDX-License-Identifier: MIT
// The one question the lifecycle host asks its system directly.
#pragma once

#include <string>

// True while the library at `path` is still mapped into this process.
bool StillLoaded(const std::string& path);
