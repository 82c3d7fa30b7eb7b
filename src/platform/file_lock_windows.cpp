// Inter-process file locks on Windows: CreateFileW with every sharing mode (so that the lock
// file never stands in anyone's way, deleting included), then LockFileEx of one byte without
// waiting, polled until the deadline. A lock is released by the system when its handle is
// closed, which the end of the process does.
#include <algorithm>
#include <thread>
#include <utility>

#include "platform/file_lock.hpp"
#include "platform/windows_support.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// See file_lock_posix.cpp.
constexpr auto kFirstRetry = 1ms;
constexpr auto kLongestRetry = 5ms;

// The first byte. The lock file stays empty, and a range past the end of a file can be locked.
// (A locked range cannot be read through other handles either, which costs nothing here.)
bool try_lock(HANDLE file, DWORD& error) {
  OVERLAPPED where{};
  if (::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    return true;
  }
  error = ::GetLastError();
  return false;
}

}  // namespace

Result<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                    Clock::time_point deadline) {
  // No security attributes: the handle is not inherited by the children the library starts.
  HANDLE file = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return unexpected(win::last_error());
  // Owned from here on: every way out that does not return the lock closes the handle (an
  // unlock of the range not yet locked fails harmlessly).
  FileLock lock(file);

  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstRetry);
  for (;;) {
    DWORD error = ERROR_SUCCESS;
    if (try_lock(file, error)) return lock;
    if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
      return unexpected(win::os_error(error));
    }
    const auto now = Clock::now();
    if (now >= deadline) return unexpected(std::make_error_code(std::errc::timed_out));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, kLongestRetry);
  }
}

void FileLock::release() noexcept {
  if (handle_ == kNone) return;
  // Closing the handle releases its locks; unlocking first makes that immediate rather than
  // "when the system gets to it".
  HANDLE file = std::exchange(handle_, kNone);
  OVERLAPPED where{};
  (void)::UnlockFileEx(file, 0, 1, 0, &where);
  ::CloseHandle(file);
}

}  // namespace orv::platform
