#include "system.hpp"

#ifdef _WIN32
#include <io.h>

#include <cstdio>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace orv::cli {

#ifdef _WIN32

bool standard_output_is_terminal() {
  return _isatty(_fileno(stdout)) != 0;
}

bool readable_by_others(const std::filesystem::path&) {
  return false;
}

#else

bool standard_output_is_terminal() {
  return ::isatty(STDOUT_FILENO) == 1;
}

bool readable_by_others(const std::filesystem::path& path) {
  struct stat status {};
  // Follows a symbolic link: the library replaces the file a link names, not the link.
  if (::stat(path.c_str(), &status) != 0) return false;
  return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

#endif

}  // namespace orv::cli
