// SPDX-License-Identifier: MIT
// The shared object's load and unload: the dynamic loader runs these when
// the library is mapped and again at dlclose (when the last reference goes)
// or at process exit.
#include "platform/library_hooks.h"

namespace {

__attribute__((constructor)) void LibraryLoaded() { zel::OnLibraryLoad(); }
__attribute__((destructor)) void LibraryUnloaded() { zel::OnLibraryUnload(); }

}  // namespace
