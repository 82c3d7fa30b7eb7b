// File metadata with and without following symbolic links.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "orv/result.hpp"

namespace orv::platform {

enum class FileKind { kRegular, kDirectory, kSymlink, kOther };

struct FileMeta {
  FileKind kind = FileKind::kOther;
  std::uint64_t size = 0;
  std::chrono::system_clock::time_point modified;
};

// Follows symbolic links: describes the file a link points to.
Result<FileMeta, std::error_code> metadata(const std::filesystem::path& path);

// Does not follow links: a link is reported as kSymlink. On Windows a reparse point of the
// name-surrogate kind (symbolic links, junctions) is kSymlink; other reparse points are files.
Result<FileMeta, std::error_code> symlink_metadata(const std::filesystem::path& path);

// True when metadata() succeeds: the path names something, whatever it is.
inline bool exists(const std::filesystem::path& path) { return metadata(path).has_value(); }

// Paths as UTF-8 text. POSIX paths are bytes; Windows paths are UTF-16 and may hold unpaired
// surrogates. Text given to git, shown in messages or stored always goes through these.

// Invalid sequences (unpaired surrogates on Windows) replaced by U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);
// Nothing when the path is not valid Unicode.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);
// The path named by UTF-8 text (on Windows not through the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);

}  // namespace orv::platform
