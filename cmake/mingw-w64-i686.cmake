# SPDX-License-Identifier: MIT
# The 32-bit Windows DLL, the main target: MinGW-w64 from Debian's
# g++-mingw-w64-i686, tests under 32-bit Wine (wine32:i386).
set(CMAKE_SYSTEM_PROCESSOR i686)
set(ZELMAIL_MINGW_PREFIX i686-w64-mingw32)
set(ZELMAIL_WINE_ARCH win32)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
