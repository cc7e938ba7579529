# SPDX-License-Identifier: MIT
# cmake -DGROFF=... -DPAGE=man-page -DOUT=file [-DHEAD=file]
#   [-DCOMMENT=semicolon|hash] [-DCRLF=ON] [-DWINDOWS=ON] -P RenderManPage.cmake
# Writes OUT: HEAD's text (if given), then the man page as plain ASCII
# text, unhyphenated and ragged right, each of its lines after a comment
# mark (";" or "#") and a space when COMMENT names one, for a settings
# file's example; CRLF line ends for Windows. WINDOWS sets the page's
# register W, under which it leaves out what only Linux has.
# So the zips' README.txt and ZELMail.ini.example, and the Debian example
# settings file, carry the man pages' own words.
file(READ ${PAGE} page)
string(REGEX REPLACE "(\n\\.TH [^\n]*\n)" "\\1.ad l\n.nh\n" page "${page}")
file(WRITE ${OUT}.roff "${page}")
set(registers -rLL=76n)
if(WINDOWS)
  list(APPEND registers -rW1)
endif()
execute_process(COMMAND ${GROFF} -man -Tascii -P-cbou ${registers} ${OUT}.roff
  OUTPUT_VARIABLE text COMMAND_ERROR_IS_FATAL ANY)
file(REMOVE ${OUT}.roff)
string(REGEX REPLACE "\n\n\n+" "\n\n" text "${text}")
string(STRIP "${text}" text)
if(COMMENT STREQUAL "semicolon")
  set(PREFIX ";")
elseif(COMMENT STREQUAL "hash")
  set(PREFIX "#")
elseif(DEFINED COMMENT)
  message(FATAL_ERROR "COMMENT is semicolon or hash, not ${COMMENT}")
endif()
if(DEFINED PREFIX)
  string(REPLACE "\n" "\n${PREFIX} " text "${PREFIX} ${text}")
  string(REGEX REPLACE " +\n" "\n" text "${text}\n")
  string(STRIP "${text}" text)
endif()
set(head "")
if(DEFINED HEAD)
  file(READ ${HEAD} head)
  string(APPEND head "\n")
endif()
set(all "${head}${text}\n")
if(CRLF)
  string(REPLACE "\r\n" "\n" all "${all}")
  string(REPLACE "\n" "\r\n" all "${all}")
endif()
file(WRITE ${OUT} "${all}")
