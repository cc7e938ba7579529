# SPDX-License-Identifier: MIT
# ZELMAIL_SANITIZE=address builds everything with ASan and UBSan,
# ZELMAIL_SANITIZE=thread with TSan. Reports abort the run.
if(ZELMAIL_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(ZELMAIL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
elseif(NOT ZELMAIL_SANITIZE STREQUAL "")
  message(FATAL_ERROR "ZELMAIL_SANITIZE must be empty, 'address' or 'thread'")
endif()
