# SPDX-License-Identifier: MIT
# Our own targets build with -Wall -Wextra; clang also checks the lock
# annotations (src/platform/thread_annotations.h). ZELMAIL_WERROR (CI and
# tools/run-tests turn it on) makes every warning an error; it stays off by
# default, so a warning that a newer compiler invents never breaks a user's
# build.
option(ZELMAIL_WERROR "Treat warnings in our own targets as errors" OFF)

function(zelmail_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra
    $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wthread-safety>)
  if(ZELMAIL_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
