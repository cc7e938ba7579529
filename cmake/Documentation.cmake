# SPDX-License-Identifier: MIT
# The man pages, zelmail-send(1) and zelmail.conf(5), are the one source of
# the tool's and the settings file's documentation: Linux installs them,
# and their text, rendered by groff, is the Windows zips' README.txt (after
# the Windows notes) and ZELMail.ini.example, and the Debian packages'
# example settings file. The library builds without groff; those texts
# then are not made (and the Windows zip, which needs them, is refused).
set(zelmail_man_send ${PROJECT_SOURCE_DIR}/doc/zelmail-send.1)
set(zelmail_man_conf ${PROJECT_SOURCE_DIR}/doc/zelmail.conf.5)
find_program(ZELMAIL_GROFF groff DOC "groff, to render the man pages as text")

if(NOT WIN32)
  install(FILES ${zelmail_man_send} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
  install(FILES ${zelmail_man_conf} DESTINATION ${CMAKE_INSTALL_MANDIR}/man5 COMPONENT runtime)
endif()

# zelmail_render_man(PAGE OUT [HEAD file] [COMMENT semicolon|hash] [CRLF]
# [WINDOWS]): OUT, made at build time from the man page
# (cmake/RenderManPage.cmake), each line a comment when asked; WINDOWS
# leaves out what only Linux has. The mark goes by name: a ";" among the
# arguments would be taken for a list separator and vanish.
function(zelmail_render_man page out)
  cmake_parse_arguments(ARG "CRLF;WINDOWS" "HEAD;COMMENT" "" ${ARGN})
  set(args -DGROFF=${ZELMAIL_GROFF} -DPAGE=${page} -DOUT=${out})
  set(depends ${page} ${PROJECT_SOURCE_DIR}/cmake/RenderManPage.cmake)
  if(ARG_HEAD)
    list(APPEND args -DHEAD=${ARG_HEAD})
    list(APPEND depends ${ARG_HEAD})
  endif()
  if(ARG_COMMENT)
    list(APPEND args -DCOMMENT=${ARG_COMMENT})
  endif()
  if(ARG_CRLF)
    list(APPEND args -DCRLF=ON)
  endif()
  if(ARG_WINDOWS)
    list(APPEND args -DWINDOWS=ON)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} ${args} -P ${PROJECT_SOURCE_DIR}/cmake/RenderManPage.cmake
    DEPENDS ${depends} COMMENT "Text of ${page}" VERBATIM)
endfunction()

if(ZELMAIL_GROFF)
  if(WIN32)
    zelmail_render_man(${zelmail_man_send} ${PROJECT_BINARY_DIR}/README.txt
      HEAD ${PROJECT_BINARY_DIR}/README.head.txt CRLF WINDOWS)
    zelmail_render_man(${zelmail_man_conf} ${PROJECT_BINARY_DIR}/ZELMail.ini.example COMMENT semicolon CRLF)
    add_custom_target(zelmail_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/README.txt
      ${PROJECT_BINARY_DIR}/ZELMail.ini.example)
  else()
    zelmail_render_man(${zelmail_man_conf} ${PROJECT_BINARY_DIR}/doc/zelmail.conf.example COMMENT hash)
    add_custom_target(zelmail_docs ALL DEPENDS ${PROJECT_BINARY_DIR}/doc/zelmail.conf.example)
  endif()
elseif(WIN32)
  message(FATAL_ERROR "The Windows zip's README.txt and ZELMail.ini.example need groff (package groff-base)")
else()
  message(STATUS "groff not found (package groff-base): no example settings file for the packages")
endif()
