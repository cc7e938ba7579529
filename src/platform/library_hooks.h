// SPDX-License-Identifier: MIT
// Load and unload of the library module. The platform backend calls these
// from its module entry point: OnLibraryLoad once when the module is loaded,
// OnLibraryUnload once when it is unloaded or the process ends. Defined by
// the library (src/library/exports.cpp).
#pragma once

namespace zel {

bool OnLibraryLoad();
void OnLibraryUnload();

}  // namespace zel
