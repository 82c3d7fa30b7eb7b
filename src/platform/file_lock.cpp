// The parts of FileLock both platforms share: waiting for the lock, and ownership of the
// handle. Opening the file, one try of the lock and releasing it live in file_lock_posix.cpp
// and file_lock_windows.cpp.
#include <algorithm>
#include <thread>
#include <utility>

#include "platform/cancellation.hpp"
#include "platform/file_lock.hpp"
#include "platform/process.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;

// The first retry comes soon (a holder's critical section is often a millisecond or two); the
// interval then grows so that a long wait does not keep a core busy.
constexpr auto kFirstRetry = 1ms;
constexpr auto kLongestRetry = 5ms;

}  // namespace

Result<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path,
                                                    Clock::time_point deadline,
                                                    bool outlives_cancellation) {
  auto handle = open_file(path);
  if (!handle) return unexpected(handle.error());
  // Owned from here on: every way out that does not return the lock closes the handle.
  FileLock lock(*handle);

  const CancelMark mark = cancel_mark();
  auto pause = std::chrono::duration_cast<Clock::duration>(kFirstRetry);
  for (;;) {
    const std::error_code error = try_lock(lock.handle_);
    if (!error) return lock;
    if (error != std::errc::resource_unavailable_try_again) return unexpected(error);
    // A host that is stopping (cancel_all_runs) has nothing left to do under the lock, and a
    // holder may keep it for minutes.
    if (!outlives_cancellation && cancelled_since(mark)) {
      return unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    const auto now = Clock::now();
    if (now >= deadline) return unexpected(std::make_error_code(std::errc::timed_out));
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min<Clock::duration>(pause * 2, kLongestRetry);
  }
}

FileLock::FileLock(FileLock&& other) noexcept
    : handle_(std::exchange(other.handle_, kNone)), slot_(std::exchange(other.slot_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNone);
    slot_ = std::exchange(other.slot_, -1);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

}  // namespace orv::platform
