// Whole-file reads and replacements that a reader, a crash or a full disk never sees half done.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "orv/result.hpp"

namespace orv::detail {

// The whole file, or nothing when it is missing, not a regular file or cannot be read.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Replaces `path` with a file holding `bytes` (a temporary file beside it, then a rename), so
// that a reader, a crash or a full disk sees either the old file or the new one, never a
// truncated one. A symbolic link at `path` is written through when it names a file or nothing
// (one to a device, a FIFO or a directory gives invalid_argument), and the old file's permission
// bits are kept; a file that did not exist gets `new_file` (the process's default when
// nothing), set before its first byte is written. On failure nothing is left behind and the old
// file is untouched.
Result<void, std::error_code> replace_file(
    std::filesystem::path path, std::string_view bytes,
    std::optional<std::filesystem::perms> new_file = std::nullopt);

}  // namespace orv::detail
