# SPDX-License-Identifier: MIT
# The 64-bit Windows DLL: MinGW-w64 from Debian's g++-mingw-w64-x86-64,
# tests under 64-bit Wine (wine64).
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(ZELMAIL_MINGW_PREFIX x86_64-w64-mingw32)
set(ZELMAIL_WINE_ARCH win64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
