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

configure_file(cmake/zelmail.pc.in ${CMAKE_CURRENT_BINARY_DIR}/zelmail.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zelmail.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
