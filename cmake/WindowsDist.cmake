# SPDX-License-Identifier: MIT
# What Windows users get beside the DLL: ZELMail.def, an import library for
# MSVC made from it (ZELMail.lib, with llvm-dlltool or MinGW's dlltool), a
# README, an example ZELMail.ini and the license.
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

# README.txt: the Windows notes, then zelmail-send's man page
# (Documentation.cmake); ZELMail.ini.example: the settings' man page as
# comments; LICENSE.txt: the license, as every copy must carry it.
configure_file(${CMAKE_CURRENT_LIST_DIR}/windows/README.txt.in ${PROJECT_BINARY_DIR}/README.head.txt @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_BINARY_DIR}/LICENSE.txt NEWLINE_STYLE CRLF)
install(FILES ${zelmail_def} ${zelmail_msvc_lib}
  DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
install(FILES ${PROJECT_BINARY_DIR}/README.txt ${PROJECT_BINARY_DIR}/ZELMail.ini.example
  ${PROJECT_BINARY_DIR}/LICENSE.txt DESTINATION . COMPONENT runtime)

# zelmail_version_resource(TARGET DESCRIPTION): the VERSIONINFO resource of
# a DLL or program, with the project's version.
function(zelmail_version_resource target description)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set(zelmail_rc_filetype 2)
    set(zelmail_rc_file ${target}.dll)
  else()
    set(zelmail_rc_filetype 1)
    set(zelmail_rc_file ${target}.exe)
  endif()
  set(zelmail_rc_description "${description}")
  set(zelmail_rc_name ${target})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/windows/version.rc.in
    ${PROJECT_BINARY_DIR}/${target}.version.rc @ONLY)
  target_sources(${target} PRIVATE ${PROJECT_BINARY_DIR}/${target}.version.rc)
endfunction()
zelmail_version_resource(ZELMail "ZELMail: background delivery of plain-text mails")
zelmail_version_resource(zelmail-send "zelmail-send: sends one mail through ZELMail")
