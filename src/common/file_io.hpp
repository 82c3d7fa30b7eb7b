// Whole-file reads and replacements that a reader, a crash, a full disk or a power cut never sees
// half done.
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

struct ReplaceFileOptions {
  // The permission bits of a file that did not exist (the process's default when nothing).
  std::optional<std::filesystem::perms> new_file = std::nullopt;
  // A symbolic link at the target is written through, when it names a regular file or nothing
  // (one to a device, a FIFO or a directory gives invalid_argument). Only for a file the user
  // may keep elsewhere on purpose (settings.json among dotfiles); everywhere else a link at the
  // target is replaced, since whoever can write the directory (a remote, in a worktree) could
  // have planted it.
  bool through_link = false;
  // Flushed to the disk (the file before its rename, the directory after). Off only for scratch
  // files git reads at once and that are removed after.
  bool durable = true;
};

// Replaces `path` with a file holding `bytes` through platform::replace_file_durably (a fresh
// name beside it, created exclusively and never through a link, flushed, renamed into place, the
// directory flushed), so that a reader, a crash, a full disk or a power cut sees either the old
// file or the new one. The old file's permission bits are kept; a file that did not exist gets
// `options.new_file`. On failure nothing is left behind and the old file is untouched.
Result<void, std::error_code> replace_file(std::filesystem::path path, std::string_view bytes,
                                           const ReplaceFileOptions& options = {});

}  // namespace orv::detail
