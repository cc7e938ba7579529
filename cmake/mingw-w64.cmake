# SPDX-License-Identifier: MIT
# Cross build of the Windows DLL with MinGW-w64, its tests run under Wine;
# included by the toolchain files of the two targets, which set
# CMAKE_SYSTEM_PROCESSOR, ZELMAIL_MINGW_PREFIX and ZELMAIL_WINE_ARCH. The
# posix thread model gives the C++ runtime std::thread and std::mutex;
# everything links the GCC runtime and winpthreads statically, so the
# binaries need nothing but system DLLs.
set(CMAKE_SYSTEM_NAME Windows)

set(CMAKE_C_COMPILER ${ZELMAIL_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ZELMAIL_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${ZELMAIL_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${ZELMAIL_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine, in a prefix of the build tree's own.
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/../tools/wine-run
  --${ZELMAIL_WINE_ARCH} ${CMAKE_BINARY_DIR}/wineprefix)
# GoogleTest is built from Debian's sources (package googletest).
set(ZELMAIL_GTEST_SOURCE_DIR /usr/src/googletest)
