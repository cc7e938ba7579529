# SPDX-License-Identifier: MIT
# Run by cpack after it made the Debian packages (CPACK_POST_BUILD_SCRIPTS):
# each is unpacked and built again with dpkg-deb, to give it what CPack
# cannot: no maintainer scripts (CPack's call ldconfig, which dpkg's
# trigger does already), a Multi-Arch field, binaries without the
# .comment and .note sections and compressed man pages, as Debian's own
# tooling strips and compresses them. dpkg-deb clamps every time in the package to SOURCE_DATE_EPOCH when
# it is set, so the same tree gives the same bytes.
find_program(zelmail_dpkg_deb dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  execute_process(COMMAND ${zelmail_dpkg_deb} -R "${deb}" "${tree}" COMMAND_ERROR_IS_FATAL ANY)

  file(REMOVE "${tree}/DEBIAN/postinst" "${tree}/DEBIAN/postrm")
  file(STRINGS "${tree}/DEBIAN/control" package REGEX "^Package: ")
  string(REPLACE "Package: " "" package "${package}")
  if(package IN_LIST CPACK_ZELMAIL_MULTIARCH_SAME)
    file(READ "${tree}/DEBIAN/control" control)
    string(REGEX REPLACE "Architecture: ([^\n]*)\n" "Architecture: \\1\nMulti-Arch: same\n"
      control "${control}")
    file(WRITE "${tree}/DEBIAN/control" "${control}")
  endif()

  # Man pages go compressed, as Debian's tooling compresses them.
  file(GLOB_RECURSE pages "${tree}/usr/share/man/*")
  foreach(page IN LISTS pages)
    execute_process(COMMAND gzip -9n "${page}" COMMAND_ERROR_IS_FATAL ANY)
  endforeach()
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${tree}" "${tree}/*")
  list(FILTER files EXCLUDE REGEX "^DEBIAN/")
  list(SORT files)
  set(md5sums "")
  foreach(f IN LISTS files)
    if(NOT IS_SYMLINK "${tree}/${f}")
      file(READ "${tree}/${f}" magic LIMIT 4 HEX)
      if(magic STREQUAL "7f454c46")
        set(strip_args --remove-section=.comment --remove-section=.note)
        if(f MATCHES "\\.so")
          list(APPEND strip_args --strip-unneeded)
        endif()
        execute_process(COMMAND ${CPACK_ZELMAIL_STRIP} ${strip_args} "${tree}/${f}"
          COMMAND_ERROR_IS_FATAL ANY)
      endif()
      file(MD5 "${tree}/${f}" sum)
      string(APPEND md5sums "${sum}  ${f}\n")
    endif()
  endforeach()
  file(WRITE "${tree}/DEBIAN/md5sums" "${md5sums}")
  file(CHMOD "${tree}/DEBIAN/md5sums" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

  file(REMOVE "${deb}")
  execute_process(COMMAND ${zelmail_dpkg_deb} --root-owner-group -Zxz --build "${tree}" "${deb}"
    OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  file(REMOVE_RECURSE "${tree}")
endforeach()
