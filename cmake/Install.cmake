# SPDX-License-Identifier: MIT
# `cmake --install` lays out the library, its header, a CMake package
# (find_package(ZELMail) gives ZELMail::ZELMail) and a pkg-config file on
# Linux; on Windows the DLL, the header, ZELMail.def and the import
# libraries for MSVC and MinGW. Every file belongs to one of three
# components, which the packages follow: runtime, development and tools.
include(CMakePackageConfigHelpers)
include(cmake/Documentation.cmake)

if(WIN32)
  install(TARGETS ZELMail RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  install(FILES include/zelmail.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
  # MinGW's own import library, under the name MinGW's linker looks for with -lZELMail.
  install(FILES $<TARGET_LINKER_FILE:ZELMail> RENAME libZELMail.dll.a
    DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development)
  include(cmake/WindowsDist.cmake)
  return()
endif()

install(TARGETS ZELMail EXPORT ZELMailTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/zelmail.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT ZELMailTargets NAMESPACE ZELMail::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZELMail COMPONENT development)

configure_package_config_file(cmake/ZELMailConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZELMailConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZELMail)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ZELMailConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZELMailConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ZELMailConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZELMail COMPONENT development)

# The pkg-config file carries absolute paths, so it is written at install
# time, when the prefix (perhaps given to `cmake --install --prefix`) is known.
set(ZELMAIL_PC_TEMPLATE ${CMAKE_CURRENT_SOURCE_DIR}/cmake/zelmail.pc.in)
install(CODE "
  set(ZELMAIL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ZELMAIL_PC_LIBDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}\")
  set(ZELMAIL_PC_INCLUDEDIR \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_INCLUDEDIR}\")
  set(PROJECT_VERSION ${PROJECT_VERSION})
  configure_file(${ZELMAIL_PC_TEMPLATE} ${CMAKE_CURRENT_BINARY_DIR}/zelmail.pc @ONLY)
  file(INSTALL ${CMAKE_CURRENT_BINARY_DIR}/zelmail.pc
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
" COMPONENT development)
