# SPDX-License-Identifier: MIT
# What Windows users get beside the DLL: ZELMail.def, an import library for
# MSVC made from it (ZELMail.lib, with llvm-dlltool or MinGW's dlltool) and
# a short README.
find_program(ZELMAIL_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 ${ZELMAIL_MINGW_PREFIX}-dlltool
  DOC "llvm-dlltool or MinGW's dlltool, for the MSVC import library")
if(NOT ZELMAIL_DLLTOOL)
  message(FATAL_ERROR "ZELMail.lib needs llvm-dlltool (package llvm-14) or ${ZELMAIL_MINGW_PREFIX}-dlltool")
endif()

set(zelmail_def ${PROJECT_SOURCE_DIR}/src/library/ZELMail.def)
set(zelmail_msvc_lib ${PROJECT_BINARY_DIR}/lib/ZELMail.lib)
if(CMAKE_SIZEOF_VOID_P EQUAL 8)
  set(zelmail_machine i386:x86-64)
  set(ZELMAIL_WINDOWS_NAME 64-bit)
else()
  set(zelmail_machine i386)
  set(ZELMAIL_WINDOWS_NAME 32-bit)
endif()
# Both tools take the same options; on i386 they add the C names' leading
# underscore to the symbols, as MSVC's __cdecl wants them.
add_custom_command(OUTPUT ${zelmail_msvc_lib}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib
  COMMAND ${ZELMAIL_DLLTOOL} -m ${zelmail_machine} -D ZELMail.dll -d ${zelmail_def} -l ${zelmail_msvc_lib}
  DEPENDS ${zelmail_def}
  COMMENT "MSVC import library ZELMail.lib")
add_custom_target(zelmail_msvc_import_library ALL DEPENDS ${zelmail_msvc_lib})

configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/README.txt.in ${PROJECT_BINARY_DIR}/README.txt @ONLY
  NEWLINE_STYLE CRLF)
install(FILES ${zelmail_def} ${zelmail_msvc_lib}
  DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/README.txt DESTINATION . COMPONENT runtime)
