#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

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

std::error_code errno_error() {
  return {errno, std::system_category()};
}

}  // namespace

Result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  int fd;
  // Non-blocking, so that a FIFO planted at the path cannot hold the open; regular files read
  // the same either way.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(errno_error());
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return unexpected(errno_error());
  if (S_ISDIR(st.st_mode)) return unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return unexpected(std::make_error_code(std::errc::invalid_argument));
  std::string bytes;
  bytes.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unexpected(errno_error());
    if (got == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error();
  return {};
}

Result<FileMeta, std::error_code> metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(errno_error());
  return from_stat(st);
}

Result<FileMeta, std::error_code> symlink_metadata(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return unexpected(errno_error());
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

void keep_standard_descriptors_open() noexcept {
  static std::once_flag once;
  std::call_once(once, [] {
    // In order: open() gives the lowest free number, which is the closed one once those below it
    // are open. Without O_CLOEXEC: these are the process's standard streams, inherited as such.
    for (int fd = 0; fd <= 2; ++fd) {
      if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
      const int opened = ::open("/dev/null", O_RDWR | O_NOCTTY);
      if (opened >= 0 && opened != fd) ::close(opened);  // taken by another thread meanwhile
    }
  });
}

}  // namespace orv::platform
