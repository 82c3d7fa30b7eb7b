// File metadata with and without following symbolic links.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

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

// The whole content of a regular file (following links). Another process may replace or delete
// the file meanwhile: on Windows the file is opened sharing read, write and delete access, so
// that this reader never makes another process's rename over it fail, and opening is retried
// for a bounded time (about a second) while the file is held without sharing or is being
// replaced. Anything that is not a regular file is an error. On POSIX the descriptor is one a
// child forked meanwhile by another thread closes at once (fork_close_posix.hpp).
Result<std::string, std::error_code> read_file(const std::filesystem::path& path);

// How replace_file_durably creates the new file.
struct ReplaceOptions {
  // Exactly these bits (whatever the umask) before the first byte is written, so that a private
  // file's contents are never readable by others; without them, the process's default.
  std::optional<std::filesystem::perms> permissions;
  // Flushed to the disk before the rename and the directory after, so that the new content
  // survives a power cut. Off only for scratch files that git reads at once and that are removed
  // afterwards: their loss in a cut costs nothing.
  bool durable = true;
};

// Replaces the file `target` with one holding `bytes`, so that a reader, a crash, a full disk or
// (when durable) a power cut sees either the old file or the new one, never a truncated one.
// The bytes go to a fresh, randomly named file beside `target` that is created exclusively and
// never through a link (POSIX: O_CREAT | O_EXCL | O_NOFOLLOW; Windows: CREATE_NEW, which fails
// on any existing name, a link included), so that a link planted at a temporary name, by someone
// who can write the directory, never leads the write elsewhere. That file is flushed
// (fdatasync; FlushFileBuffers), renamed over `target` (Windows: MoveFileExW with
// MOVEFILE_WRITE_THROUGH), then the directory is flushed (POSIX). A link at `target` is replaced
// by the rename, never written through; resolving one first is the caller's choice. On failure
// the temporary file is removed and `target` is untouched. The directory's flush is best effort:
// some file systems cannot flush a directory, and the file is in place by then. On POSIX the
// descriptor is one a child forked meanwhile by another thread closes at once
// (fork_close_posix.hpp). On Windows the rename is retried as rename_replacing's is.
std::error_code replace_file_durably(const std::filesystem::path& target, std::string_view bytes,
                                     const ReplaceOptions& options = {});

// A name beside `target` that nothing bore when it was made: "." + target's file name + a random
// suffix + ".tmp" (hidden, and recognisable as the library's if a kill leaves it behind).
std::filesystem::path temporary_name_beside(const std::filesystem::path& target);

// Creates `path` and the directories above it that are missing, as
// std::filesystem::create_directories does; a directory that is there already, or that another
// process has just made, is no error. On Windows the system is given the extended-length form of
// a deep path (windows_support.hpp), so that a home whose path passes 260 characters can be made.
std::error_code create_directories(const std::filesystem::path& path);

// Renames `from` to `to`, replacing the file `to` (never a directory) atomically: a reader sees
// the old file or the new one. On Windows, retried for a bounded time (about a second) while
// `to` is open in another process without delete sharing (a reader through the C runtime, a
// virus scanner, an indexer), which makes the rename fail with a sharing violation or "access
// denied" there. On Windows 10 and later a target that another process holds open with delete
// sharing is replaced too (POSIX semantics). On failure `from` is left in place.
std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to);

// The names of the entries of a directory (not "." and ".."), in the system's order. On Windows
// the system is given the extended-length form of a deep path, as everywhere in this layer,
// where std::filesystem's iterator fails past 260 characters.
Result<std::vector<std::filesystem::path>, std::error_code> directory_entries(
    const std::filesystem::path& dir);

// Removes a file, a link (never what it names) or an empty directory; a deep path is handled as
// directory_entries handles it.
std::error_code remove_entry(const std::filesystem::path& path);

// Opens the null device on any of descriptors 0, 1 and 2 that is closed (POSIX; nothing on
// Windows), once per process. A host started with standard error closed would otherwise have the
// library's next file or pipe take its number, and a warning written "to standard error" land
// in a lock file, the settings file being written or git's input. Called by the library's entry
// points (home resolution, process runs) before anything is opened.
void keep_standard_descriptors_open() noexcept;

// True when metadata() succeeds: the path names something, whatever it is.
inline bool exists(const std::filesystem::path& path) {
  return metadata(path).has_value();
}

// Paths as UTF-8 text. POSIX paths are bytes; Windows paths are UTF-16 and may hold unpaired
// surrogates. Text given to git, shown in messages or stored always goes through these.

// Invalid sequences (unpaired surrogates on Windows) replaced by U+FFFD.
std::string path_to_utf8_lossy(const std::filesystem::path& path);
// Nothing when the path is not valid Unicode.
std::optional<std::string> path_to_utf8(const std::filesystem::path& path);
// The path named by UTF-8 text (on Windows not through the ANSI code page).
std::filesystem::path path_from_utf8(std::string_view text);

// Whether a path as git stores it (names joined by '/', from a tree a remote wrote) can be
// written below a worktree as exactly that file, and nowhere else. Always on POSIX, where git's
// own checks ('.', '..', ".git") leave only plain names. On Windows not when a name holds '\\'
// or ':' (another separator, a drive, an alternate data stream), a character Windows refuses
// (control characters, <>"|?*), ends with a dot or a space (which Windows drops, so that the
// file written is another one), is '.', '..' or empty, or is a device name (CON, NUL, aux.md,
// COM1.txt ...): Git for Windows refuses such trees too, unless core.protectNTFS is turned off.
bool worktree_can_hold(std::string_view git_path);

// Whether worktree_can_hold refuses anything git accepts (Windows), so that a caller may skip
// listing a tree's paths where it never does.
bool restricts_file_names();

}  // namespace orv::platform
