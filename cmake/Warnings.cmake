# Our own targets build with every warning as an error. Clang also checks
# the lock annotations (src/platform/thread_annotations.h).
function(zelmail_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror
    $<$<COMPILE_LANG_AND_ID:CXX,Clang>:-Wthread-safety>)
endfunction()
