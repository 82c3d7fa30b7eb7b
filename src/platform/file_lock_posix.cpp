// Inter-process file locks on POSIX: open(2) close-on-exec, then flock(2) without blocking,
// polled until the deadline. flock rather than fcntl's record locks: a record lock belongs to
// the process and vanishes when any descriptor of the file in that process is closed, and two
// descriptors of one process never conflict; a flock lock belongs to its open file description.
//
// That description is shared with a child made by fork() alone (close-on-exec acts only at
// exec), so such a child would keep every lock its parent's threads held at the fork until it
// exits, and wait for them on itself if it took one of them (a host that forks workers while
// another thread commits: the child waits out the lock, and the parent's thread with it). Every
// descriptor of a FileLock is therefore one a forked child closes at once (fork_close_posix.hpp),
// opened and entered there under one ForkShield, so that no fork falls between the two; the
// parent's stay, and its locks with them.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "platform/file_lock.hpp"
#include "platform/fork_close_posix.hpp"
#include "platform/fs.hpp"

namespace orv::platform {
namespace {

std::error_code errno_code(int value) {
  return {value, std::system_category()};
}

}  // namespace

Result<FileLock::Opened, std::error_code> FileLock::open_file(const std::filesystem::path& path) {
  keep_standard_descriptors_open();
  posix::ForkShield shield;
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(errno_code(errno));
  return Opened{fd, posix::enter_for_fork_close(fd)};
}

std::error_code FileLock::try_lock(Native handle) noexcept {
  for (;;) {
    if (::flock(handle, LOCK_EX | LOCK_NB) == 0) return {};
    const int error = errno;
    if (error == EINTR) continue;
    if (error == EWOULDBLOCK)
      return std::make_error_code(std::errc::resource_unavailable_try_again);
    return errno_code(error);
  }
}

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  // The lock goes with the descriptor; nothing useful can be done about a failed close.
  posix::close_entered(std::exchange(handle_, kNone), std::exchange(slot_, -1));
}

}  // namespace orv::platform
