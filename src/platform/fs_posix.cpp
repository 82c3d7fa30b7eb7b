#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>

#include "platform/fork_close_posix.hpp"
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

// A descriptor opened and entered for fork_close_posix.hpp under one ForkShield, closed on
// destruction.
class EnteredFd {
 public:
  EnteredFd(const std::filesystem::path& path, int flags) {
    posix::ForkShield shield;
    do {
      fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, 0666);
    } while (fd_ < 0 && errno == EINTR);
    if (fd_ >= 0) {
      slot_ = posix::enter_for_fork_close(fd_);
    } else {
      open_error_ = errno;
    }
  }
  ~EnteredFd() { (void)close(); }
  EnteredFd(const EnteredFd&) = delete;
  EnteredFd& operator=(const EnteredFd&) = delete;

  int get() const { return fd_; }
  // Why the open failed.
  std::error_code open_error() const { return {open_error_, std::system_category()}; }
  // 0, or the errno of the close.
  int close() {
    if (fd_ < 0) return 0;
    const int error = posix::close_entered(fd_, slot_);
    fd_ = -1;
    return error;
  }

 private:
  int fd_ = -1;
  int slot_ = -1;
  int open_error_ = 0;
};

}  // namespace

Result<std::string, std::error_code> read_file(const std::filesystem::path& path) {
  // Non-blocking, so that a FIFO planted at the path cannot hold the open (nor a fork waiting
  // for it); regular files read the same either way.
  const EnteredFd file(path, O_RDONLY | O_NONBLOCK);
  const int fd = file.get();
  if (fd < 0) return unexpected(file.open_error());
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

std::error_code write_whole_file(const std::filesystem::path& path, std::string_view bytes,
                                 std::optional<std::filesystem::perms> permissions) {
  keep_standard_descriptors_open();
  // Non-blocking: for a regular file only the open is affected, and a FIFO with no reader
  // fails it at once instead of holding the call (and a fork waiting for it).
  EnteredFd file(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK);
  if (file.get() < 0) return file.open_error();
  // A FIFO with a reader, or a device, planted at the path: not a file to store bytes in, and a
  // reader that goes away would make the write raise SIGPIPE.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) return errno_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::invalid_argument);
  // Exactly these bits, before the first byte. Best effort, as a file system without modes
  // (vfat) refuses it and the file is still usable.
  if (permissions) (void)::fchmod(file.get(), static_cast<mode_t>(*permissions) & 07777);
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error();
    written += static_cast<std::size_t>(n);
  }
  // A file system that writes back late (NFS) reports at the close what it could not store.
  if (const int error = file.close(); error != 0) return {error, std::system_category()};
  return {};
}

std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error();
  return {};
}

std::error_code create_directories(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  // It reports failure for a directory that a racing process has just created.
  std::error_code ignored;
  if (ec && std::filesystem::is_directory(path, ignored)) ec.clear();
  return ec;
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
