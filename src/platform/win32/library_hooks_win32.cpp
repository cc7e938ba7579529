// SPDX-License-Identifier: MIT
// The DLL's load and unload. DllMain runs under the loader lock, so nothing
// here waits for a thread. At process exit (reserved not null) the other
// threads have been killed wherever they were, perhaps holding our locks or
// using our objects: nothing is stopped or freed then, the system reclaims
// it all.
#include <windows.h>

#include "platform/library_hooks.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID reserved) {
  switch (reason) {
    case DLL_PROCESS_ATTACH:
      return zel::OnLibraryLoad() ? TRUE : FALSE;
    case DLL_PROCESS_DETACH:
      if (reserved == nullptr) zel::OnLibraryUnload();
      return TRUE;
    default:
      return TRUE;
  }
}
