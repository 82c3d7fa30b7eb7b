# Third-party dependencies, all from the system's packages (Debian: nlohmann-json3-dev,
# libutf8proc-dev). Nothing is vendored.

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
  add_library(orv_utf8proc INTERFACE)
  target_include_directories(orv_utf8proc SYSTEM INTERFACE "${ORV_STAGED_INCLUDE_DIR}")
  target_compile_definitions(orv_utf8proc INTERFACE UTF8PROC_STATIC)
  return()
endif()

find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  find_path(ORV_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ORV_NLOHMANN_INCLUDE_DIR}")
endif()

# utf8proc ships no CMake package on Debian; find it directly so that pkg-config is not needed.
find_path(ORV_UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
find_library(ORV_UTF8PROC_LIBRARY NAMES utf8proc libutf8proc.a)
if(NOT ORV_UTF8PROC_LIBRARY)
  message(FATAL_ERROR "libutf8proc not found (Debian: apt-get install libutf8proc-dev)")
endif()
add_library(orv_utf8proc INTERFACE)
target_include_directories(orv_utf8proc SYSTEM INTERFACE "${ORV_UTF8PROC_INCLUDE_DIR}")
target_compile_definitions(orv_utf8proc INTERFACE UTF8PROC_STATIC)
target_link_libraries(orv_utf8proc INTERFACE "${ORV_UTF8PROC_LIBRARY}")
