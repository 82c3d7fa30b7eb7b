// The library's version. These three numbers are the only place it is written: CMake reads
// them for the project version, the package version check, the pkg-config file and the
// shared library's name.
#pragma once

#define ORV_TRACKED_VERSION_MAJOR 0
#define ORV_TRACKED_VERSION_MINOR 2
#define ORV_TRACKED_VERSION_PATCH 0

#define ORV_TRACKED_VERSION_STRINGIFY_(x) #x
#define ORV_TRACKED_VERSION_STRINGIFY(x) ORV_TRACKED_VERSION_STRINGIFY_(x)
// "MAJOR.MINOR.PATCH", e.g. "0.2.0".
// clang-format off
#define ORV_TRACKED_VERSION_STRING                              \
  ORV_TRACKED_VERSION_STRINGIFY(ORV_TRACKED_VERSION_MAJOR) "."  \
  ORV_TRACKED_VERSION_STRINGIFY(ORV_TRACKED_VERSION_MINOR) "."  \
  ORV_TRACKED_VERSION_STRINGIFY(ORV_TRACKED_VERSION_PATCH)
// clang-format on
// One number that grows with every release, for #if: MAJOR * 10000 + MINOR * 100 + PATCH.
#define ORV_TRACKED_VERSION_NUMBER \
  (ORV_TRACKED_VERSION_MAJOR * 10000 + ORV_TRACKED_VERSION_MINOR * 100 + ORV_TRACKED_VERSION_PATCH)
