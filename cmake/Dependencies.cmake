# Third-party dependencies, all from the system's packages (Debian: nlohmann-json3-dev,
# libutf8proc-dev). Nothing is vendored. Each is an imported target with the name its own
# package gives it (nlohmann_json::nlohmann_json, utf8proc::utf8proc, Threads::Threads), so
# that the installed package finds the same ones on the user's machine.

find_package(Threads REQUIRED)

if(CMAKE_CROSSCOMPILING)
  # The Windows compile check has no target build of either library, and it only compiles (it
  # links nothing). Their headers are portable, so they are borrowed from the build machine
  # through a directory that holds links to exactly them: putting the build machine's whole
  # include directory on the path would bring in glibc's headers, which break a mingw compile.
  set(ORV_HOST_INCLUDE_DIR "/usr/include" CACHE PATH
    "Build-machine directory holding nlohmann/ and utf8proc.h, borrowed by cross builds")
  set(ORV_STAGED_INCLUDE_DIR "${CMAKE_BINARY_DIR}/borrowed-headers")
  file(MAKE_DIRECTORY "${ORV_STAGED_INCLUDE_DIR}")
  foreach(entry nlohmann utf8proc.h)
    if(NOT EXISTS "${ORV_HOST_INCLUDE_DIR}/${entry}")
      message(FATAL_ERROR "${ORV_HOST_INCLUDE_DIR}/${entry} not found "
        "(Debian: apt-get install nlohmann-json3-dev libutf8proc-dev)")
    endif()
    file(REMOVE "${ORV_STAGED_INCLUDE_DIR}/${entry}")
    file(CREATE_LINK "${ORV_HOST_INCLUDE_DIR}/${entry}" "${ORV_STAGED_INCLUDE_DIR}/${entry}"
      SYMBOLIC COPY_ON_ERROR)
  endforeach()

  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ORV_STAGED_INCLUDE_DIR}")
  add_library(utf8proc::utf8proc INTERFACE IMPORTED)
  set_target_properties(utf8proc::utf8proc PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ORV_STAGED_INCLUDE_DIR}"
    # Declared without dllimport: nothing is linked.
    INTERFACE_COMPILE_DEFINITIONS UTF8PROC_STATIC)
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
