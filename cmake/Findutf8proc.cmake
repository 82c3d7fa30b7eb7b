# Finds utf8proc and gives the imported target utf8proc::utf8proc.
#
# utf8proc's own CMake package is used where one is installed. Debian ships none (a header, the
# library and a pkg-config file), so otherwise the header and the library are looked up
# directly, which needs no pkg-config. Set utf8proc_INCLUDE_DIR and utf8proc_LIBRARY to choose.
# Installed beside orv_trackedConfig.cmake, which uses it to find utf8proc on the user's machine.
if(TARGET utf8proc::utf8proc)
  set(utf8proc_FOUND TRUE)
  return()
endif()

find_package(utf8proc CONFIG QUIET)
if(utf8proc_FOUND AND TARGET utf8proc::utf8proc)
  return()
endif()

find_path(utf8proc_INCLUDE_DIR utf8proc.h)
find_library(utf8proc_LIBRARY NAMES utf8proc utf8proc_static)
mark_as_advanced(utf8proc_INCLUDE_DIR utf8proc_LIBRARY)

include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(utf8proc
  REQUIRED_VARS utf8proc_LIBRARY utf8proc_INCLUDE_DIR
  REASON_FAILURE_MESSAGE "Debian: apt-get install libutf8proc-dev")

if(utf8proc_FOUND)
  add_library(utf8proc::utf8proc UNKNOWN IMPORTED)
  set_target_properties(utf8proc::utf8proc PROPERTIES
    IMPORTED_LOCATION "${utf8proc_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${utf8proc_INCLUDE_DIR}")
endif()
