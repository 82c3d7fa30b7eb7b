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
  EnteredFd(const std::filesystem::path& path, int flags, mode_t mode = 0666) {
    posix::ForkShield shield;
    do {
      fd_ = ::open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY, mode);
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
  // Read straight into the result, which has room for the size fstat gave and one byte more (so
  // the end of file is seen without growing it): no buffer on the stack, whose thread may have
  // little (a host's small thread stacks).
  std::string bytes(static_cast<std::size_t>(st.st_size) + 1, '\0');
  std::size_t size = 0;
  for (;;) {
    if (size == bytes.size()) bytes.resize(bytes.size() * 2);  // the file grew as we read
    const ssize_t got = ::read(fd, bytes.data() + size, bytes.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return unexpected(errno_error());
    if (got == 0) {
      bytes.resize(size);
      return bytes;
    }
    size += static_cast<std::size_t>(got);
  }
}

namespace {

// Writes the new content under a name of its own; the descriptor is closed before returning.
std::error_code write_exclusive_once(const std::filesystem::path& temporary, std::string_view bytes,
                                     const ReplaceOptions& options, bool& created) {
  const mode_t mode =
      options.permissions ? static_cast<mode_t>(*options.permissions) & 07777 : 0666;
  // O_EXCL: only a file this call creates is written, never one (or a link, or a FIFO) that
  // someone put at the name first; O_NOFOLLOW says the same of links in so many words.
  EnteredFd file(temporary, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, mode);
  if (file.get() < 0) return file.open_error();
  created = true;
  // Exactly these bits, whatever the umask, before the first byte. Best effort, as a file
  // system without modes (vfat) refuses it and the file is still usable.
  if (options.permissions) (void)::fchmod(file.get(), mode);
  for (std::size_t written = 0; written < bytes.size();) {
    const ssize_t n = ::write(file.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error();
    written += static_cast<std::size_t>(n);
  }
  // The data and the size, not the times: what a reader after a power cut needs. Before the
  // rename, or the cut can leave the new name on an empty file.
  if (options.durable) {
    int flushed;
    do {
      flushed = ::fdatasync(file.get());
    } while (flushed != 0 && errno == EINTR);
    if (flushed != 0) return errno_error();
  }
  // A file system that writes back late (NFS) reports at the close what it could not store.
  if (const int error = file.close(); error != 0) return {error, std::system_category()};
  return {};
}

// write_exclusive_once, and the file removed again when it was made but could not be written.
std::error_code write_exclusive(const std::filesystem::path& temporary, std::string_view bytes,
                                const ReplaceOptions& options) {
  bool created = false;
  const std::error_code error = write_exclusive_once(temporary, bytes, options, created);
  if (error && created) (void)::unlink(temporary.c_str());
  return error;
}

// The rename is an entry of the directory: only flushing the directory makes it outlast a cut.
void flush_directory(const std::filesystem::path& dir) {
  const EnteredFd directory(dir.empty() ? std::filesystem::path(".") : dir,
                            O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (directory.get() < 0) return;
  while (::fsync(directory.get()) != 0 && errno == EINTR) {
  }
}

}  // namespace

std::error_code replace_file_durably(const std::filesystem::path& target, std::string_view bytes,
                                     const ReplaceOptions& options) {
  keep_standard_descriptors_open();
  // A name taken between the choice and the open (another writer, or a planted link) makes the
  // exclusive open fail: then a new name, a few times, rather than write through what is there.
  std::filesystem::path temporary;
  std::error_code written;
  for (int attempt = 0; attempt < 8; ++attempt) {
    temporary = temporary_name_beside(target);
    written = write_exclusive(temporary, bytes, options);
    if (written != std::errc::file_exists) break;
  }
  if (written) return written;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    const std::error_code renamed = errno_error();
    (void)::unlink(temporary.c_str());
    return renamed;
  }
  if (options.durable) flush_directory(target.parent_path());
  return {};
}

std::error_code rename_replacing(const std::filesystem::path& from,
                                 const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno_error();
  return {};
}

Result<std::vector<std::filesystem::path>, std::error_code> directory_entries(
    const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> names;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename());
  }
  if (ec) return unexpected(ec);
  return names;
}

std::error_code remove_entry(const std::filesystem::path& path) {
  if (::remove(path.c_str()) != 0) return errno_error();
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

bool worktree_can_hold(std::string_view) {
  return true;
}

bool restricts_file_names() {
  return false;
}

}  // namespace orv::platform
