# Install rules, the CMake package and the pkg-config file. find_package(orv_tracked) gives
# orv::tracked, from the install tree or (with orv_tracked_DIR set to the build directory) from
# the build tree.
include(CMakePackageConfigHelpers)

set(ORV_TRACKED_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/orv_tracked)

install(TARGETS orv_tracked
  EXPORT orv_trackedTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY include/orv DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT orv_trackedTargets
  NAMESPACE orv::
  DESTINATION ${ORV_TRACKED_CMAKE_DIR})
export(EXPORT orv_trackedTargets
  NAMESPACE orv::
  FILE ${PROJECT_BINARY_DIR}/orv_trackedTargets.cmake)

configure_package_config_file(cmake/orv_trackedConfig.cmake.in
  ${PROJECT_BINARY_DIR}/orv_trackedConfig.cmake
  INSTALL_DESTINATION ${ORV_TRACKED_CMAKE_DIR})
# Before 1.0 a minor release may break callers, so 0.2 accepts 0.2.x only.
write_basic_package_version_file(${PROJECT_BINARY_DIR}/orv_trackedConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
configure_file(cmake/Findutf8proc.cmake ${PROJECT_BINARY_DIR}/Findutf8proc.cmake COPYONLY)
install(FILES
  ${PROJECT_BINARY_DIR}/orv_trackedConfig.cmake
  ${PROJECT_BINARY_DIR}/orv_trackedConfigVersion.cmake
  cmake/Findutf8proc.cmake
  DESTINATION ${ORV_TRACKED_CMAKE_DIR})

# orv_tracked.pc. Its paths are relative to the file's own place (${pcfiledir}), so that the
# tree can be installed with `cmake --install --prefix` anywhere, or moved.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(ORV_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(ORV_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(ORV_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH ORV_PC_UP "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
  string(REGEX REPLACE "/$" "" ORV_PC_UP "${ORV_PC_UP}")
  set(ORV_PC_PREFIX "\${pcfiledir}/${ORV_PC_UP}")
  set(ORV_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(ORV_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
if(ORV_TRACKED_SHARED)
  set(ORV_PC_CFLAGS "")
else()
  set(ORV_PC_CFLAGS " -DORV_TRACKED_STATIC")
endif()
# For `pkg-config --static`: what a static link of the library needs besides utf8proc (nothing
# with glibc 2.34 and later, where the threads live in libc).
if(CMAKE_THREAD_LIBS_INIT)
  set(ORV_PC_LIBS_PRIVATE "Libs.private: ${CMAKE_THREAD_LIBS_INIT}\n")
else()
  set(ORV_PC_LIBS_PRIVATE "")
endif()
configure_file(cmake/orv_tracked.pc.in ${PROJECT_BINARY_DIR}/orv_tracked.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/orv_tracked.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
