#include <sys/stat.h>

#include <cerrno>

#include "platform/fs.hpp"
#include "text/utf8.hpp"

namespace orv::platform {
namespace {

FileMeta from_stat(const struct stat& st) {
  FileMeta meta;
  if (S_ISREG(st.st_mode)) {
    meta.kind = FileKind::kRegular;
  } else if (S_ISDIR(st.st_mode)) {
    meta.kind = FileKind::kDirectory;
  } else if (S_ISLNK(st.st_mode)) {
    meta.kind = FileKind::kSymlink;
  } else {
    meta.kind = FileKind::kOther;
  }
  meta.size = static_cast<std::uint64_t>(st.st_size);
  auto since_epoch =
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  meta.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
  return meta;
}

}  // namespace

Result<FileMeta, std::error_code> metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    return unexpected(std::error_code(errno, std::system_category()));
  return from_stat(st);
}

Result<FileMeta, std::error_code> symlink_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return unexpected(std::error_code(errno, std::system_category()));
  return from_stat(st);
}

std::string path_to_utf8_lossy(const std::filesystem::path& path) {
  return text::decode_lossy(path.native());
}

std::optional<std::string> path_to_utf8(const std::filesystem::path& path) {
  if (!text::is_valid_utf8(path.native())) return std::nullopt;
  return path.native();
}

std::filesystem::path path_from_utf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}

}  // namespace orv::platform
