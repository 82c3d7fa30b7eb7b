# Windows x86-64 with Debian's mingw-w64 (package g++-mingw-w64-x86-64-posix).
#
# The -posix compilers use the winpthreads threading model; the -win32 ones lack std::thread
# and std::mutex in GCC 12, which the library needs.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(ORV_MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${ORV_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${ORV_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${ORV_MINGW_TRIPLET}-windres)

# Headers, libraries and CMake packages come only from the mingw sysroot and from roots given
# in CMAKE_FIND_ROOT_PATH (the Windows test build adds the prefix holding its mingw builds of
# GoogleTest and utf8proc): the build machine's /usr/include holds glibc headers, which break a
# Windows compile. The header-only pieces borrowed from the build machine are staged by
# cmake/Dependencies.cmake.
list(APPEND CMAKE_FIND_ROOT_PATH /usr/${ORV_MINGW_TRIPLET})
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
