#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The source tree as a subproject (add_subdirectory) of a parent project:
# it leaves the parent's build type, language standard, flags and
# directory options as they were, adds none of our tests to the parent's,
# and gives the parent ZELMail::ZELMail to link, as find_package does.
# Usage: tests/package/check-subproject.sh SOURCE_DIR
set -euo pipefail
source_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

cat > "$work/CMakeLists.txt" <<'CM'
cmake_minimum_required(VERSION 3.25)
project(parent C CXX)
set(CMAKE_CXX_STANDARD 17)
set(CMAKE_CXX_FLAGS "-DPARENT_FLAG=1")
enable_testing()
add_test(NAME parent_test COMMAND parent)

macro(snapshot out)
  get_directory_property(${out}_options COMPILE_OPTIONS)
  get_directory_property(${out}_link_options LINK_OPTIONS)
  get_directory_property(${out}_definitions COMPILE_DEFINITIONS)
  set(${out} "build type '${CMAKE_BUILD_TYPE}' standard ${CMAKE_CXX_STANDARD}"
    " flags '${CMAKE_CXX_FLAGS}' '${CMAKE_C_FLAGS}'"
    " visibility '${CMAKE_CXX_VISIBILITY_PRESET}' pic '${CMAKE_POSITION_INDEPENDENT_CODE}'"
    " output '${CMAKE_RUNTIME_OUTPUT_DIRECTORY}' options '${${out}_options}'"
    " link options '${${out}_link_options}' definitions '${${out}_definitions}'")
endmacro()
snapshot(before)
add_subdirectory(${ZELMAIL_SOURCE_DIR} zelmail)
snapshot(after)
if(NOT before STREQUAL after)
  message(FATAL_ERROR "the subproject changed the parent:\n${before}\n${after}")
endif()

add_executable(parent parent.cpp)
target_link_libraries(parent PRIVATE ZELMail::ZELMail)
CM
cat > "$work/parent.cpp" <<'CPP'
#include <zelmail.h>
static_assert(__cplusplus == 201703L, "the parent's C++17");
static_assert(PARENT_FLAG == 1, "the parent's flags");
// Before MAIL_Init every call is refused.
int main() { return MAIL_InitSMTP("127.0.0.1", 25) == 0 ? 0 : 1; }
CPP

cmake -S "$work" -B "$work/build" -G Ninja -DZELMAIL_SOURCE_DIR="$source_dir" >/dev/null
cmake --build "$work/build" --target parent >/dev/null
tests=$(ctest --test-dir "$work/build" -N | grep -E '^ *Test +#' || true)
[ "$(wc -l <<<"$tests")" -eq 1 ] && grep -q parent_test <<<"$tests" ||
  { echo "the parent's tests are not its own alone:"; echo "$tests"; exit 1; }
ctest --test-dir "$work/build" --output-on-failure >/dev/null
echo "subproject: the parent's settings and tests are its own"
