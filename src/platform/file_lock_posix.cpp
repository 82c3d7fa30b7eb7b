// Inter-process file locks on POSIX: open(2) close-on-exec, then flock(2) without blocking,
// polled until the deadline. flock rather than fcntl's record locks: a record lock belongs to
// the process and vanishes when any descriptor of the file in that process is closed, and two
// descriptors of one process never conflict; a flock lock belongs to its open file description.
//
// That description is shared with a child made by fork() alone (close-on-exec acts only at
// exec), so such a child would keep every lock its parent's threads held at the fork until it
// exits, and wait for them on itself if it took one of them (a host that forks workers while
// another thread commits: the child waits out the lock, and the parent's thread with it). Every
// descriptor of a FileLock is therefore entered in a registry, and a fork handler closes the
// child's copies; the parent's stay, and its locks with them.
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace orv::platform {
namespace {

std::error_code errno_code(int value) {
  return {value, std::system_category()};
}

// The descriptors of the FileLocks open in this process, each stored plus one, so that the
// zero a static array starts with means a free slot. Lock-free, so that the fork handler (which
// may run while another thread was inside a registry call) needs no mutex. More locks open at
// once than there are slots go unregistered: they work as before, only a fork while they are
// held is not taken care of.
constexpr std::size_t kSlots = 1024;
std::array<std::atomic<int>, kSlots> open_locks{};

// In the child: only async-signal-safe calls (close, atomics).
void close_copies_in_child() {
  for (auto& slot : open_locks) {
    if (const int stored = slot.exchange(0); stored > 0) (void)::close(stored - 1);
  }
}

}  // namespace

int FileLock::note_open(Native handle) noexcept {
  static std::once_flag handler;
  std::call_once(handler, [] { (void)::pthread_atfork(nullptr, nullptr, &close_copies_in_child); });
  for (std::size_t i = 0; i < kSlots; ++i) {
    int expected = 0;
    if (open_locks[i].compare_exchange_strong(expected, handle + 1)) return static_cast<int>(i);
  }
  return -1;
}

Result<FileLock::Native, std::error_code> FileLock::open_file(const std::filesystem::path& path) {
  keep_standard_descriptors_open();
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(errno_code(errno));
  return fd;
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
  const int fd = std::exchange(handle_, kNone);
  // Out of the registry first. Where the slot no longer holds the descriptor, this is a forked
  // child whose fork handler has closed it already, and the number may name another file now.
  if (const int slot = std::exchange(slot_, -1); slot >= 0) {
    int expected = fd + 1;
    if (!open_locks[static_cast<std::size_t>(slot)].compare_exchange_strong(expected, 0)) return;
  }
  // The lock goes with the descriptor; nothing useful can be done about a failed close.
  (void)::close(fd);
}

}  // namespace orv::platform
