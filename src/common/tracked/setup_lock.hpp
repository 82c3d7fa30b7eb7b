// The lock that keeps processes setting up the tracked store apart.
#pragma once

#include <optional>

#include "common/limits.hpp"
#include "orv/home.hpp"
#include "orv/tracked.hpp"
#include "platform/file_lock.hpp"

namespace orv::detail {

// Holds <tracked>/setup.lock while the seed repository is created or pruned and while an
// agent's worktree is added. Without it, one process's `worktree prune` deletes the
// half-registered worktree that another is adding, and two processes creating the seed at once
// collide on its configuration (or one finds HEAD before `main` exists). Only the outermost
// holder on a thread takes the file lock: the migration adds worktrees while the seed is being
// set up. A holder runs a few set-up git runs (and on first use the migration's commits), all
// limited, and the system drops the lock when the holder dies; a lock still held after
// limits::kSetupLockWait belongs to a holder that is stopped, and the set-up fails rather than
// run beside it; so does a host that is stopping (cancel_git_runs) while it waits. When the lock
// file cannot be created at all the set-up goes ahead without it.
class SetupLock {
 public:
  SetupLock() {
    if (depth()++ > 0) return;
    auto lock = platform::FileLock::acquire(
        tracked_dir() / "setup.lock",
        platform::FileLock::Clock::now() + limits::lock_wait(limits::kSetupLockWait));
    if (lock) {
      lock_.emplace(std::move(*lock));
    } else if (lock.error() == std::errc::timed_out) {
      refusal_ = TrackedError::git_failed("another process is setting up the tracked store",
                                          ErrorCode::AgentBusy);
    } else if (lock.error() == std::errc::operation_canceled) {
      refusal_ = TrackedError::git_failed("git cancelled", ErrorCode::Cancelled);
    }
  }
  ~SetupLock() { --depth(); }
  SetupLock(const SetupLock&) = delete;
  SetupLock& operator=(const SetupLock&) = delete;

  // Why the set-up must not go ahead: another process held the lock for the whole wait, or the
  // host is stopping; nothing when it holds the lock or may go ahead without it.
  const std::optional<TrackedError>& refusal() const { return refusal_; }

 private:
  static int& depth() {
    thread_local int held = 0;
    return held;
  }
  std::optional<platform::FileLock> lock_;
  std::optional<TrackedError> refusal_;
};

}  // namespace orv::detail
