#include <sys/stat.h>

#include <cerrno>

#include "platform/access.hpp"

namespace orv::platform {

Result<bool, std::error_code> create_private_directory(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) != 0) {
    if (errno == EEXIST) return false;
    return unexpected(std::error_code(errno, std::system_category()));
  }
  // The umask may have taken bits of 0700 away; the owner needs them all.
  (void)::chmod(path.c_str(), 0700);
  return true;
}

bool readable_by_others(const std::filesystem::path& path) {
  struct stat status {};
  // Follows a symbolic link: the library replaces the file a link names, not the link.
  if (::stat(path.c_str(), &status) != 0) return false;
  return (status.st_mode & (S_IRGRP | S_IROTH)) != 0;
}

}  // namespace orv::platform
