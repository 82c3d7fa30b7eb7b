#include "common/file_io.hpp"

#include "common/durability.hpp"
#include "platform/fs.hpp"

namespace orv::detail {

namespace fs = std::filesystem;

std::optional<std::string> read_whole_file(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

Result<void, std::error_code> replace_file(fs::path path, std::string_view bytes,
                                           const ReplaceFileOptions& options) {
  std::error_code ignored;
  std::optional<fs::perms> permissions = options.new_file;
  if (auto link = platform::symlink_metadata(path);
      link && link->kind == platform::FileKind::kSymlink) {
    if (options.through_link) {
      // Renaming over the link would replace the link itself; writing through it, as an in-place
      // write does, keeps a settings file that lives elsewhere. Only to a file, or to nothing
      // yet: a link to a device, a FIFO or a directory names something that a new file renamed
      // over it would destroy (as root, /dev/zero).
      if (auto resolved = fs::canonical(path, ignored); !ignored) path = std::move(resolved);
      if (auto target = fs::status(path, ignored);
          !ignored && fs::exists(target) && !fs::is_regular_file(target)) {
        return unexpected(std::make_error_code(std::errc::invalid_argument));
      }
    }
  }
  // Keep the old file's permission bits: it may have been made private because the remote URL
  // carries a credential, and a fresh file would get the default ones. A link that is replaced
  // has no bits of its own worth keeping.
  if (auto old = fs::symlink_status(path, ignored); !ignored && fs::is_regular_file(old)) {
    permissions = old.permissions();
  }
  if (const std::error_code error = platform::replace_file_durably(
          path, bytes,
          {.permissions = permissions, .durable = options.durable && durable_writes()})) {
    return unexpected(error);
  }
  return {};
}

}  // namespace orv::detail
