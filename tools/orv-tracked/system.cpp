#include "system.hpp"

#include <cstdio>
#include <iostream>
#include <iterator>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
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

std::string read_standard_input() {
#ifdef _WIN32
  // Bytes as they come: text mode would turn "\r\n" into "\n" and stop at a Ctrl-Z.
  (void)_setmode(_fileno(stdin), _O_BINARY);
#endif
  return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
}

}  // namespace orv::cli
