// git's own lock files that a git killed together with its host leaves behind.
//
// git takes a lock by creating "<file>.lock" and removes it when it is done, or when it is
// stopped by SIGTERM; a git killed outright (SIGKILL, its host's job closed on Windows, a power
// cut) leaves it, and every later git that needs the same file refuses to run until the lock is
// removed. A lock older than any run of the library can last was left by such a git.
#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "common/limits.hpp"

namespace orv::detail {

// Older than this, a lock file cannot belong to a live run of the library: the longest run is a
// sync command carrying the largest payload allowance, plus the grace before its kill.
inline constexpr std::chrono::nanoseconds kStaleGitLock =
    limits::kNetwork + limits::kMaxAllowance + std::chrono::minutes(1);

// Under the agent's lock: removes stale lock files of the agent's worktree (its git directory)
// and of its branch and remote-tracking branch, each with a "tracked: " line on standard error.
void recover_stale_git_locks(const std::filesystem::path& worktree, std::string_view branch);

// Under the set-up lock: the same for the seed repository's own files (its configuration,
// packed-refs, HEAD, the shared stash list).
void recover_stale_seed_locks(const std::filesystem::path& seed);

}  // namespace orv::detail
