// Inter-process file locks on Windows: CreateFileW with every sharing mode (so that the lock
// file never stands in anyone's way, deleting included), then LockFileEx of one byte without
// waiting, polled until the deadline. A lock is released by the system when its handle is
// closed, which the end of the process does.
#include <utility>

#include "platform/file_lock.hpp"
#include "platform/windows_support.hpp"

namespace orv::platform {

Result<FileLock::Opened, std::error_code> FileLock::open_file(const std::filesystem::path& path) {
  // No security attributes: the handle is not inherited by the children the library starts.
  HANDLE file = ::CreateFileW(win::system_path(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // CreateFileW refuses a directory with "access denied"; POSIX says what it is.
    const DWORD attributes = ::GetFileAttributesW(win::system_path(path).c_str());
    if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      return unexpected(std::make_error_code(std::errc::is_a_directory));
    }
    return unexpected(win::os_error(error));
  }
  return Opened{file, -1};  // no fork on Windows: nothing to close in a child
}

// The first byte. The lock file stays empty, and a range past the end of a file can be locked.
// (A locked range cannot be read through other handles either, which costs nothing here.)
std::error_code FileLock::try_lock(Native handle) noexcept {
  OVERLAPPED where{};
  if (::LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &where)) {
    return {};
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING) {
    return std::make_error_code(std::errc::resource_unavailable_try_again);
  }
  return win::os_error(error);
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
