// The time limit of every git command the library runs, and how long it waits for the locks
// that keep processes apart. A git that overruns its limit is stopped (see run_git); the limits
// are chosen so that a healthy local git never meets them.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

namespace orv::limits {

using namespace std::chrono_literals;

// 1 in every build but the Windows tests under Wine (CMake option ORV_TRACKED_GIT_LIMIT_SCALE),
// where starting a process costs tens of times what it does natively and git is reached
// through a bridge: there a healthy git on a loaded machine would overrun the limits below.
#ifndef ORV_TRACKED_GIT_LIMIT_SCALE
#define ORV_TRACKED_GIT_LIMIT_SCALE 1
#endif
inline constexpr int kScale = ORV_TRACKED_GIT_LIMIT_SCALE;

// Local queries, worktree prunes, and the add and commit of a payload.
inline constexpr std::chrono::nanoseconds kLocal = 500ms * kScale;
// What a payload's add or commit that overran its limit gets on top of it for its one more try:
// on a loaded machine a healthy one can take several times its usual time.
inline constexpr std::chrono::nanoseconds kBusyRetry = 5s * kScale;
// Creating the seed repository, adding a worktree, the salvage, and the migration's commits.
inline constexpr std::chrono::nanoseconds kSetup = 2s * kScale;
// Listing and adding remotes, and aborting an interrupted rebase.
inline constexpr std::chrono::nanoseconds kRemoteConfig = 5s * kScale;
// Commands that may talk to the remote or rewrite the worktree: stash, fetch, rebase, push.
inline constexpr std::chrono::nanoseconds kNetwork = 30s * kScale;

// The limit the sync's commands run with: kNetwork, unless a test that makes git hang at a sync
// step has shortened it (set it back to kNetwork when done). Nothing outside the tests sets it.
inline std::atomic<std::chrono::nanoseconds::rep>& network_limit_override() {
  static std::atomic<std::chrono::nanoseconds::rep> limit{kNetwork.count()};
  return limit;
}
inline std::chrono::nanoseconds network() {
  return std::chrono::nanoseconds(network_limit_override().load(std::memory_order_relaxed));
}
// What a command carries that it must read, hash and compress: the files a payload names and
// their bytes.
struct PayloadSize {
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
};

// The time a command gets on top of its limit for the payload it carries, so that the limits
// stop hangs, not work. git hashes and deflates every byte (about 20 MB/s on one core here) and
// looks at every file (about 1.5 ms a file for `git add` of a fresh directory of small files);
// the allowance assumes a quarter of that speed, for a loaded or slower machine. Capped, so
// that every command still has a limit that a stale-lock bound can exceed (kLongestRun).
inline constexpr std::uint64_t kBytesPerSecond = 4'000'000;
inline constexpr std::chrono::nanoseconds kPerFile = 4ms;
inline constexpr std::chrono::nanoseconds kMaxAllowance = 10min;
inline std::chrono::nanoseconds allowance(PayloadSize payload) {
  using std::chrono::nanoseconds;
  const std::uint64_t cap = static_cast<std::uint64_t>(kMaxAllowance.count());
  const std::uint64_t for_bytes =
      std::min<std::uint64_t>(payload.bytes / kBytesPerSecond, cap / 1'000'000'000) * 1'000'000'000;
  const std::uint64_t for_files =
      std::min<std::uint64_t>(payload.files, cap / static_cast<std::uint64_t>(kPerFile.count())) *
      static_cast<std::uint64_t>(kPerFile.count());
  return nanoseconds(static_cast<nanoseconds::rep>(std::min(for_bytes + for_files, cap)));
}

// Housekeeping of the store (`git gc --auto`), run after a commit only when it is due; packing
// a large store takes a while, and a run that is stopped leaves nothing half done.
inline constexpr std::chrono::nanoseconds kHousekeeping = 5min;

// How long a payload commit (or a sync on demand) waits for another process committing for the
// same agent. That process holds the agent's lock across its commit and the sync after it:
// a few local runs and five sync commands, each limited (kNetwork, plus an allowance for a
// large payload), so a live holder is done well within this; a holder that dies releases the
// lock at once. One still holding it after this is stopped, and the waiter gives up.
inline constexpr std::chrono::nanoseconds kAgentLockWait = 10min;
// How long an update of settings.json waits for another process's update: a read and a write
// of a small file, milliseconds, but a loaded machine may deschedule the holder for a while.
// A holder that dies releases the lock at once; one still holding it after this is stopped.
inline constexpr std::chrono::nanoseconds kSettingsLockWait = 60s;
// How long setting up the store (creating or pruning the seed, adding a worktree) waits for
// another process's set-up: a few set-up git runs (kSetup each), and on first use the
// migration's commits. Past this the holder is stopped and the set-up fails.
inline constexpr std::chrono::nanoseconds kSetupLockWait = 10min;

// The lock waits above, shortened by a test that makes a holder hang (set it back to max() when
// done). Nothing outside the tests sets it.
inline std::atomic<std::chrono::nanoseconds::rep>& lock_wait_cap() {
  static std::atomic<std::chrono::nanoseconds::rep> cap{std::chrono::nanoseconds::max().count()};
  return cap;
}
inline std::chrono::nanoseconds lock_wait(std::chrono::nanoseconds wait) {
  return std::min(wait, std::chrono::nanoseconds(lock_wait_cap().load(std::memory_order_relaxed)));
}

}  // namespace orv::limits
