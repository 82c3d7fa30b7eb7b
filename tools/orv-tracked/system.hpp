// What orv-tracked asks of the operating system itself; everything else goes through the
// library. One function each, with the POSIX and Windows answers side by side.
#pragma once

#include <filesystem>
#include <string>

namespace orv::cli {

// Whether standard output is a terminal (a person reading) rather than a pipe or a file (a
// script reading).
bool standard_output_is_terminal();

// Whether users other than the file's owner may read the file: a read permission for its group
// or for others. False when the file cannot be examined. On Windows always false: access there
// is governed by access control lists, which this does not read, and the store lies below the
// user's own profile.
bool readable_by_others(const std::filesystem::path& path);

// All of standard input, byte for byte.
std::string read_standard_input();

}  // namespace orv::cli
