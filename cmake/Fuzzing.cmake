# SPDX-License-Identifier: MIT
# ZELMAIL_FUZZ=ON configures a build of the libFuzzer targets in tests/fuzz
# (clang only, e.g. -DCMAKE_CXX_COMPILER=clang++-14): everything is
# instrumented for coverage and built with ASan and UBSan, and the fuzzers
# take the place of the test suite. Build them with the `fuzzers` target.
option(ZELMAIL_FUZZ "Build the libFuzzer targets (clang) instead of the test suite" OFF)
if(ZELMAIL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ZELMAIL_FUZZ needs clang, e.g. -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  if(NOT ZELMAIL_SANITIZE STREQUAL "")
    message(FATAL_ERROR "ZELMAIL_FUZZ brings its own sanitizers; leave ZELMAIL_SANITIZE empty")
  endif()
  add_compile_options(
    $<$<COMPILE_LANGUAGE:CXX>:-fsanitize=fuzzer-no-link,address,undefined>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-sanitize-recover=undefined>
    $<$<COMPILE_LANGUAGE:CXX>:-fno-omit-frame-pointer>)
  add_link_options(-fsanitize=address,undefined)
endif()
