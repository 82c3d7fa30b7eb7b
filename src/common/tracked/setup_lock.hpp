// The lock that keeps processes setting up the tracked store apart.
#pragma once

#include <optional>

#include "common/limits.hpp"
#include "orv/home.hpp"
#include "platform/file_lock.hpp"

namespace orv::detail {

// Holds <tracked>/setup.lock while the seed repository is created or pruned and while an
// agent's worktree is added. Without it, one process's `worktree prune` deletes the
// half-registered worktree that another is adding, and two processes creating the seed at once
// collide on its configuration (or one finds HEAD before `main` exists). Only the outermost
// holder on a thread takes the file lock: the migration adds worktrees while the seed is being
// set up. When the lock cannot be had within limits::kSetupLockWait (or its file cannot be
// created) the set-up goes ahead without it, as it did before there were locks.
class SetupLock {
 public:
  SetupLock() {
    if (depth()++ > 0) return;
    auto lock = platform::FileLock::acquire(
        tracked_dir() / "setup.lock", platform::FileLock::Clock::now() + limits::kSetupLockWait);
    if (lock) lock_.emplace(std::move(*lock));
  }
  ~SetupLock() { --depth(); }
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;

 private:
  static int& depth() {
    thread_local int held = 0;
    return held;
  }
  std::optional<platform::FileLock> lock_;
};

}  // namespace orv::detail
