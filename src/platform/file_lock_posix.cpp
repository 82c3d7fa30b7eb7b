// Inter-process file locks on POSIX: open(2) close-on-exec, then flock(2) without blocking,
// polled until the deadline. flock rather than fcntl's record locks: a record lock belongs to
// the process and vanishes when any descriptor of the file in that process is closed, and two
// descriptors of one process never conflict; a flock lock belongs to its open file description.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <utility>

#include "platform/file_lock.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// The first retry comes soon (a holder's critical section is often a millisecond or two); the
// interval then grows so that a long wait does not keep a core busy.
constexpr auto kFirstRetry = 1ms;
constexpr auto kLongestRetry = 5ms;

std::error_code errno_code(int value) {
  return {value, std::system_category()};
}

void close_quietly(int fd) {
  // The lock goes with the descriptor; nothing useful can be done about a failed close.
  (void)::close(fd);
}

}  // namespace

Result<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                    Clock::time_point deadline) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return unexpected(errno_code(errno));
  // Owned from here on: every way out that does not return the lock closes the descriptor.
  FileLock lock(fd);

  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstRetry);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) return unexpected(errno_code(error));
    const auto now = Clock::now();
    if (now >= deadline) return unexpected(std::make_error_code(std::errc::timed_out));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, kLongestRetry);
  }
}

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  close_quietly(std::exchange(handle_, kNone));
}

}  // namespace orv::platform
