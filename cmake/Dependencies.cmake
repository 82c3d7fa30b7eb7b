# Third-party dependencies, all from the system's packages (Debian: nlohmann-json3-dev,
# libutf8proc-dev). Nothing is vendored.

find_package(nlohmann_json 3.10 QUIET)
if(NOT nlohmann_json_FOUND)
  # A cross build (the Windows compile check) finds the header-only library by path.
  find_path(ORV_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp REQUIRED)
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES "${ORV_NLOHMANN_INCLUDE_DIR}")
endif()

# utf8proc ships no CMake package on Debian; find it directly so that pkg-config is not needed.
find_path(ORV_UTF8PROC_INCLUDE_DIR utf8proc.h REQUIRED)
find_library(ORV_UTF8PROC_LIBRARY NAMES utf8proc libutf8proc.a)
add_library(orv_utf8proc INTERFACE)
target_include_directories(orv_utf8proc SYSTEM INTERFACE "${ORV_UTF8PROC_INCLUDE_DIR}")
target_compile_definitions(orv_utf8proc INTERFACE UTF8PROC_STATIC)
if(ORV_UTF8PROC_LIBRARY)
  target_link_libraries(orv_utf8proc INTERFACE "${ORV_UTF8PROC_LIBRARY}")
elseif(NOT CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "libutf8proc not found (Debian: apt-get install libutf8proc-dev)")
endif()
