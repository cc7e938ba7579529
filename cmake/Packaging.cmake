# SPDX-License-Identifier: MIT
# Packages, made with CPack from the build tree:
#   Linux (configure with -DCMAKE_INSTALL_PREFIX=/usr, as Debian's paths
#   want): `cpack -G DEB` makes libzelmail1 (the library and the sendmail
#   MAPI provider, a private module in <libdir>/zelmail/), libzelmail-dev
#   (header, CMake package, zelmail.pc, the .so link) and zelmail-tools.
#   Windows (the win32 and win64 presets): `cpack -G ZIP` makes
#   ZELMail-<version>-win32.zip or -win64.zip.
set(CPACK_PACKAGE_NAME ZELMail)
set(CPACK_PACKAGE_VENDOR "ZELMail developers")
set(CPACK_PACKAGE_CONTACT "ZELMail developers <zelmail@example.org>")
set(CPACK_PACKAGE_INSTALL_DIRECTORY ZELMail)
set(CPACK_STRIP_FILES ON)
set(CPACK_THREADS 0)

if(WIN32)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(CPACK_SYSTEM_NAME win64)
  else()
    set(CPACK_SYSTEM_NAME win32)
  endif()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME ZELMail-${PROJECT_VERSION}-${CPACK_SYSTEM_NAME})
  include(CPack)
  return()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime development tools)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE ${PROJECT_HOMEPAGE_URL})
# What CPack cannot write itself (Multi-Arch, no ldconfig scripts, Debian's
# stripping) is done to the packages it made.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/debian/finish-debs.cmake)
set(CPACK_ZELMAIL_STRIP ${CMAKE_STRIP})
set(CPACK_ZELMAIL_MULTIARCH_SAME libzelmail1 libzelmail-dev)
set(zelmail_deb_version ${PROJECT_VERSION})

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libzelmail1)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(zelmail_about "ZELMail is a small library that a host program loads to hand over
plain-text mails and have them delivered in the background, by SMTP or
through a Simple MAPI mail client library.")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "background delivery of plain-text mails over SMTP or Simple MAPI
${zelmail_about}

This package holds the shared library and the Simple MAPI provider that
hands mails to the system's sendmail program.")
# The provider runs the system's sendmail program.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SUGGESTS "default-mta | mail-transport-agent")
# The library's shlibs file (the provider has no SONAME and needs none).
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# ldconfig runs from dpkg's trigger (finish-debs.cmake drops the maintainer
# scripts with which CPack would call it too). The symbols file names the
# version that brought each export.
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/triggers
  ${CMAKE_CURRENT_LIST_DIR}/debian/symbols)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libzelmail-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS "libzelmail1 (= ${zelmail_deb_version})")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "background delivery of plain-text mails (development files)
${zelmail_about}

This package holds the C header, the CMake package and the pkg-config
file for building hosts against the library.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME zelmail-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION mail)
# zelmail-send loads the library at run time: no link records it.
set(CPACK_DEBIAN_TOOLS_PACKAGE_DEPENDS "libzelmail1 (= ${zelmail_deb_version})")
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "send one mail through the ZELMail library
zelmail-send loads the ZELMail library as its hosts do and sends one
plain-text mail through it, by SMTP or through a Simple MAPI provider.")

# Every Debian package carries its copyright file and changelog.
set(zelmail_changelog ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog.gz)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/debian)
string(TIMESTAMP zelmail_changelog_date "%a, %d %b %Y %H:%M:%S +0000" UTC)
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog
  "zelmail (${zelmail_deb_version}) unstable; urgency=medium\n\n"
  "  * Release ${zelmail_deb_version}.\n\n"
  " -- ${CPACK_PACKAGE_CONTACT}  ${zelmail_changelog_date}\n")
find_program(ZELMAIL_GZIP gzip)
if(ZELMAIL_GZIP)
  execute_process(COMMAND ${ZELMAIL_GZIP} -9nf ${CMAKE_CURRENT_BINARY_DIR}/debian/changelog)
  foreach(component runtime development tools)
    string(TOUPPER ${component} upper)
    install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${zelmail_changelog}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_${upper}_PACKAGE_NAME}
      COMPONENT ${component} EXCLUDE_FROM_ALL)
  endforeach()
  if(TARGET zelmail_docs)
    install(FILES ${PROJECT_BINARY_DIR}/doc/zelmail.conf.example RENAME zelmail.conf
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${CPACK_DEBIAN_RUNTIME_PACKAGE_NAME}/examples
      COMPONENT runtime EXCLUDE_FROM_ALL)
  endif()
endif()
include(CPack)
