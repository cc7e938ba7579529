// SPDX-License-Identifier: MIT
// Windows Sockets for the win32 backend: started once per process on first
// use, never cleaned up, since a worker may still use it at process exit.
// Any thread may call.
#pragma once

namespace zel::platform::win32 {

// True once WSAStartup has succeeded.
bool WinsockReady();

}  // namespace zel::platform::win32
