// The parts of FileLock both platforms share: ownership of the handle. Taking and releasing
// the lock live in file_lock_posix.cpp and file_lock_windows.cpp.
#include <utility>

#include "platform/file_lock.hpp"

namespace orv::platform {

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, kNone)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    release();
    handle_ = std::exchange(other.handle_, kNone);
  }
  return *this;
}

FileLock::~FileLock() {
  release();
}

}  // namespace orv::platform
