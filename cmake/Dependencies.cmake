# Third-party dependencies, all from the system's packages (Debian: nlohmann-json3-dev,
# libutf8proc-dev). Nothing is vendored. Each is an imported target with the name its own
# package gives it (nlohmann_json::nlohmann_json, utf8proc::utf8proc, Threads::Threads), so
# that the installed package finds the same ones on the user's machine.

find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING)
  # nlohmann/json and CLI11 are header-only and portable: they are borrowed from the build
  # machine through a directory that holds links to exactly them, since putting the build
  # machine's whole include directory on the path would bring in glibc's headers, which break a
  # mingw compile. utf8proc is linked when a build of it for the target is found (the Windows
  # test build makes one, see scripts/windows-tests.sh); the library-only compile check links
  # nothing and borrows its header too.
  set(ORV_HOST_INCLUDE_DIR "/usr/include" CACHE PATH
    "Build-machine directory holding nlohmann/, CLI/ and utf8proc.h, borrowed by cross builds")
  set(ORV_STAGED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/borrowed-headers")
  file(MAKE_DIRECTORY "${ORV_STAGED_INCLUDE_DIR}")
  # Searched only below the target's roots (the mingw sysroot, CMAKE_FIND_ROOT_PATH).
  find_path(ORV_UTF8PROC_INCLUDE_DIR utf8proc.h)
  find_library(ORV_UTF8PROC_LIBRARY NAMES utf8proc libutf8proc.a)
  set(borrowed nlohmann)
  if(ORV_TRACKED_BUILD_TOOLS)
    list(APPEND borrowed CLI)
  endif()
  if(NOT ORV_UTF8PROC_LIBRARY OR NOT ORV_UTF8PROC_INCLUDE_DIR)
    list(APPEND borrowed utf8proc.h)
  endif()
  foreach(entry ${borrowed})
    if(NOT EXISTS "${ORV_HOST_INCLUDE_DIR}/${entry}")
      message(FATAL_ERROR "${ORV_HOST_INCLUDE_DIR}/${entry} not found "
        "(Debian: apt-get install nlohmann-json3-dev libcli11-dev libutf8proc-dev)")
    endif()
    file(REMOVE "${ORV_STAGED_INCLUDE_DIR}/${entry}")
    file(CREATE_LINK "${ORV_HOST_INCLUDE_DIR}/${entry}" "${ORV_STAGED_INCLUDE_DIR}/${entry}"
      SYMBOLIC COPY_ON_ERROR)
  endforeach()

  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ORV_STAGED_INCLUDE_DIR}")
  if(ORV_TRACKED_BUILD_TOOLS)
    add_library(CLI11::CLI11 INTERFACE IMPORTED)
    set_target_properties(CLI11::CLI11 PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${ORV_STAGED_INCLUDE_DIR}")
  endif()
  add_library(utf8proc::utf8proc INTERFACE IMPORTED)
  # Declared without dllimport: a static build of it, or nothing linked at all.
  set_target_properties(utf8proc::utf8proc PROPERTIES INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
  if("utf8proc.h" IN_LIST borrowed)
    set_target_properties(utf8proc::utf8proc PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${ORV_STAGED_INCLUDE_DIR}")
  else()
    set_target_properties(utf8proc::utf8proc PROPERTIES
      INTERFACE_INCLUDE_DIRECTORIES "${ORV_UTF8PROC_INCLUDE_DIR}"
      INTERFACE_LINK_LIBRARIES "${ORV_UTF8PROC_LIBRARY}")
  endif()
  return()
endif()

find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  find_path(ORV_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ORV_NLOHMANN_INCLUDE_DIR}")
endif()

# utf8proc ships no CMake package on Debian: cmake/Findutf8proc.cmake, which the installed
# package carries too.
find_package(utf8proc MODULE REQUIRED)
