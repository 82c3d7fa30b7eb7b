// ORV_TRACKED_API marks what a shared build of the library exports. The library is compiled
// with hidden symbols (-fvisibility=hidden -fvisibility-inlines-hidden), so a function or class
// without the mark is internal to the shared library, and a caller linking it fails with an
// undefined reference.
//
// Every declaration in include/orv/*.hpp that a caller uses goes marked:
//   - a free function:    ORV_TRACKED_API Result<void, TrackedError> do_thing(...);
//   - a class or struct with member functions defined in the library:
//                          class ORV_TRACKED_API TrackedError { ... };
// Not marked: templates, inline functions and constexpr variables (they are compiled into the
// caller), and plain aggregates with no out-of-line member functions.
//
// The test PublicApi.EveryFunctionIsMarkedForExport finds free functions left unmarked.
//
// Building the library defines ORV_TRACKED_BUILDING; a static library gives its users
// ORV_TRACKED_STATIC (through CMake or pkg-config), which on Windows drops dllimport.
#pragma once

#if defined(_WIN32) || defined(__CYGWIN__)
#if defined(ORV_TRACKED_STATIC)
#define ORV_TRACKED_API
#elif defined(ORV_TRACKED_BUILDING)
#define ORV_TRACKED_API __declspec(dllexport)
#else
#define ORV_TRACKED_API __declspec(dllimport)
#endif
#elif defined(__GNUC__) || defined(__clang__)
#define ORV_TRACKED_API __attribute__((visibility("default")))
#else
#define ORV_TRACKED_API
#endif
