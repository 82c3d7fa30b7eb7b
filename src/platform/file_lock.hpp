// Advisory exclusive locks between processes, held on a file.
//
// The lock belongs to an open handle of the file, so the system drops it when the holder
// closes the handle or dies in any way, SIGKILL included: a crashed holder never leaves a
// stale lock behind. The file itself stays in place after the lock is released; removing it
// would let a process that opened the old file and one that creates a new one both hold "the"
// lock. Advisory: only processes that take the lock are kept out.
//
// POSIX: flock(2) on a descriptor opened close-on-exec, so that no child inherits the lock; a
// child made by fork() alone, at any moment, has its copies closed at once (see
// file_lock_posix.cpp), so that it neither keeps its parent's locks nor waits for them on itself.
// Windows: LockFileEx on a handle that is not inheritable. In both, two handles conflict even
// within one process, so threads that each acquire the lock are kept apart too.
#pragma once

#include <chrono>
#include <filesystem>
#include <system_error>

#include "orv/result.hpp"

namespace orv::platform {

class FileLock {
 public:
  using Clock = std::chrono::steady_clock;

  // Opens `path` (creating an empty file when it is missing, but not its directory) and takes
  // the lock, trying again every few milliseconds until `deadline`. It is always tried at least
  // once, so a deadline already past means "only if it is free now". Gives
  // std::errc::timed_out when another handle still holds it at the deadline,
  // std::errc::operation_canceled when cancel_all_runs() is called while it waits (a free lock
  // is still taken; with `outlives_cancellation`, for the clean-up a stopping host still does,
  // it waits on to the deadline), or the system's error when the file cannot be opened or
  // locked. Never throws.
  static Result<FileLock, std::error_code> acquire(const std::filesystem::path& path,
                                                   Clock::time_point deadline,
                                                   bool outlives_cancellation = false);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Releases the lock now rather than at destruction. Idempotent.
  void release() noexcept;

 private:
#ifdef _WIN32
  using Native = void*;  // HANDLE
  static constexpr Native kNone = nullptr;
#else
  using Native = int;  // file descriptor
  static constexpr Native kNone = -1;
#endif
  // An open lock file: its handle, and on POSIX its slot in the registry of descriptors a
  // forked child closes (-1 when not entered, and always on Windows, which has no fork).
  struct Opened {
    Native handle;
    int slot;
  };
  explicit FileLock(Opened opened) noexcept : handle_(opened.handle), slot_(opened.slot) {}

  // The two platform steps acquire() polls with. open_file opens the lock file, creating it
  // when it is missing; try_lock tries the lock once without waiting and gives no error when it
  // was taken, std::errc::resource_unavailable_try_again while another handle holds it, or the
  // system's error.
  static Result<Opened, std::error_code> open_file(const std::filesystem::path& path);
  static std::error_code try_lock(Native handle) noexcept;

  Native handle_ = kNone;
  int slot_ = -1;
};

}  // namespace orv::platform
