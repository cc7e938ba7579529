# SPDX-License-Identifier: MIT
# ZELMAIL_DEB_BUILDFLAGS=ON builds with the flags Debian's own packages
# build with, as dpkg-buildflags gives them (hardening: stack protector,
# _FORTIFY_SOURCE, relro and bindnow), and with the source's path mapped to
# "." so that the build does not record where it ran (with
# SOURCE_DATE_EPOCH set for the configure and for cpack, two builds of the
# same source give the same packages, byte for byte). CMake reads CFLAGS,
# CXXFLAGS and LDFLAGS from the environment but not CPPFLAGS, which holds
# the fortify define, so the flags are asked for here rather than left to
# the packager's shell. DEB_BUILD_MAINT_OPTIONS from the environment wins;
# without it every hardening feature is on.
option(ZELMAIL_DEB_BUILDFLAGS "Build with the flags of dpkg-buildflags (hardening=+all)" OFF)
if(NOT ZELMAIL_DEB_BUILDFLAGS)
  return()
endif()
find_program(ZELMAIL_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT ZELMAIL_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "ZELMAIL_DEB_BUILDFLAGS needs dpkg-buildflags (package dpkg-dev)")
endif()
if(DEFINED ENV{DEB_BUILD_MAINT_OPTIONS})
  set(zelmail_maint_options "$ENV{DEB_BUILD_MAINT_OPTIONS}")
else()
  set(zelmail_maint_options "hardening=+all")
endif()
foreach(kind CPPFLAGS CFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=${zelmail_maint_options}
      ${ZELMAIL_DPKG_BUILDFLAGS} --get ${kind}
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
    OUTPUT_VARIABLE zelmail_${kind} OUTPUT_STRIP_TRAILING_WHITESPACE
    COMMAND_ERROR_IS_FATAL ANY)
endforeach()
# They come after the build type's own, so Debian's -O2 wins as in its
# packages.
# The build tree's path is mapped too (the compiler's working directory
# goes into the debug information, and so into the build id that stays
# after stripping): two trees of the same source give the same binaries.
set(zelmail_build_map "-ffile-prefix-map=${PROJECT_BINARY_DIR}=build")
add_compile_options(
  "$<$<COMPILE_LANGUAGE:C>:SHELL:${zelmail_CPPFLAGS} ${zelmail_CFLAGS} ${zelmail_build_map}>"
  "$<$<COMPILE_LANGUAGE:CXX>:SHELL:${zelmail_CPPFLAGS} ${zelmail_CXXFLAGS} ${zelmail_build_map}>")
add_link_options("SHELL:${zelmail_LDFLAGS}")
message(STATUS "Debian build flags (${zelmail_maint_options}): ${zelmail_CPPFLAGS} ${zelmail_CXXFLAGS} ${zelmail_LDFLAGS}")
