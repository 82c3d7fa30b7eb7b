#include "common/file_io.hpp"

#include <chrono>
#include <exception>
#include <random>

#include "platform/fs.hpp"

namespace orv::detail {
namespace {

namespace fs = std::filesystem;

std::uint64_t random_seed() {
  std::uint64_t seed = static_cast<std::uint64_t>(
      std::chrono::high_resolution_clock::now().time_since_epoch().count());
  try {
    std::random_device device;
    seed ^= (static_cast<std::uint64_t>(device()) << 32) ^ device();
  } catch (const std::exception&) {
    // No entropy source: the clock alone still differs between processes in practice.
  }
  return seed;
}

// A fresh name beside the target, hidden, and recognisable as ours if a kill leaves it behind.
fs::path temporary_beside(const fs::path& target) {
  thread_local std::mt19937_64 generator(random_seed());
  static constexpr char kHex[] = "0123456789abcdef";
  for (;;) {
    std::string suffix = ".";
    std::uint64_t bits = generator();
    for (int i = 0; i < 16; ++i, bits >>= 4)
      suffix += kHex[bits & 0xF];
    suffix += ".tmp";
    // Built as a path, not as text: on Windows a file name need not fit the narrow code page.
    fs::path name = ".";
    name += target.filename();
    name += suffix;
    fs::path candidate = target.parent_path() / name;
    if (!platform::symlink_metadata(candidate)) return candidate;
  }
}

Result<void, std::error_code> write_new_file(const fs::path& path, std::string_view bytes,
                                             std::optional<fs::perms> permissions) {
  // Through the platform, whose descriptor a worker the host forks meanwhile does not keep.
  if (const std::error_code error = platform::write_whole_file(path, bytes, permissions)) {
    return unexpected(error);
  }
  return {};
}

}  // namespace

std::optional<std::string> read_whole_file(const fs::path& path) {
  auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// No fsync: a kill or a crash of this process cannot lose data that write() has handed to the
// kernel, so the rename alone keeps the file whole for the failure that matters. Syncing would
// add a disk flush (often tens of milliseconds) to each of the two saves of every sync, to guard
// only against power loss; and after a power loss the worst case on a file system that does not
// order the rename after the data (ext4 does, for exactly this pattern) is an empty file, which
// reads as the default record and so switches sync off rather than doing harm.
Result<void, std::error_code> replace_file(fs::path path, std::string_view bytes,
                                           std::optional<fs::perms> new_file) {
  std::error_code ignored;
  // Renaming over a symbolic link would replace the link itself; writing through it, as an
  // in-place write does, keeps a settings file that lives elsewhere (say, among dotfiles). Only
  // to a file, or to nothing yet: a link to a device, a FIFO or a directory names something
  // that a new file renamed over it would destroy (as root, /dev/zero).
  if (auto link = platform::symlink_metadata(path);
      link && link->kind == platform::FileKind::kSymlink) {
    if (auto resolved = fs::canonical(path, ignored); !ignored) path = std::move(resolved);
    if (auto target = fs::status(path, ignored);
        !ignored && fs::exists(target) && !fs::is_regular_file(target)) {
      return unexpected(std::make_error_code(std::errc::invalid_argument));
    }
  }
  // Keep the old file's permission bits: it may have been made private because the remote URL
  // carries a credential, and a fresh file would get the default ones.
  std::optional<fs::perms> permissions = new_file;
  if (auto old = fs::status(path, ignored); !ignored && fs::is_regular_file(old)) {
    permissions = old.permissions();
  }
  const fs::path temporary = temporary_beside(path);
  if (auto written = write_new_file(temporary, bytes, permissions); !written) {
    fs::remove(temporary, ignored);
    return written;
  }
  // On Windows another process reading the file can make the rename fail for a moment; the
  // platform's rename waits that out.
  if (const std::error_code renamed = platform::rename_replacing(temporary, path)) {
    fs::remove(temporary, ignored);
    return unexpected(renamed);
  }
  return {};
}

}  // namespace orv::detail
