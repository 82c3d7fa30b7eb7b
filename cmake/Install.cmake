# Install rules and the CMake package: find_package(orv_tracked) gives orv::tracked.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS orv_tracked orv_utf8proc
  EXPORT orv_trackedTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY include/orv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT orv_trackedTargets
  NAMESPACE orv::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orv_tracked)

configure_package_config_file(cmake/orv_trackedConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/orv_trackedConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orv_tracked)
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/orv_trackedConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/orv_trackedConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/orv_trackedConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/orv_tracked)
