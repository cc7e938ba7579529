# `cmake --install` lays out the library, its header, a CMake package
# (find_package(ZELMail) gives ZELMail::ZELMail) and a pkg-config file.
include(CMakePackageConfigHelpers)

install(TARGETS ZELMail EXPORT ZELMailTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES include/zelmail.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT ZELMailTargets NAMESPACE ZELMail::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZELMail)

configure_package_config_file(cmake/ZELMailConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/ZELMailConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZELMail)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/ZELMailConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/ZELMailConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/ZELMailConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/ZELMail)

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
")
