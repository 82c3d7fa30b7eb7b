// Who else may read what the library keeps. The home holds the remote's URL, which may carry a
// password, and every agent's memory.
#pragma once

#include <filesystem>
#include <system_error>

#include "orv/result.hpp"

namespace orv::platform {

// Creates the directory `path` (its parent exists) for the current user alone: mode 0700
// whatever the umask (POSIX), or an access control list that grants the current user full
// control, inherits nothing from above and is inherited by everything made inside (Windows).
// Gives false when something is at `path` already, which is left as it is.
Result<bool, std::error_code> create_private_directory(const std::filesystem::path& path);

// Whether users other than the file's owner may read the file, following links: a read bit for
// its group or for others (POSIX); no access control list at all, or an entry that lets an
// account other than the owner, the current user, SYSTEM or the Administrators read it
// (Windows; administrators can read every file there, as root can on POSIX). False when the
// file cannot be examined.
bool readable_by_others(const std::filesystem::path& path);

}  // namespace orv::platform
