// The time limit of every git command the library runs, and how long it waits for the locks
// that keep processes apart. A git that overruns its limit is stopped (see run_git); the limits
// are chosen so that a healthy local git never meets them.
#pragma once

#include <atomic>
#include <chrono>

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
// How long a payload commit waits for another process committing for the same agent. That
// process holds the agent's lock across its commit and the sync after it, so this covers a
// few local git runs and a sync over a healthy network, but not a sync stuck behind a remote
// that stopped answering (up to four network limits), which the waiter does not sit out.
inline constexpr std::chrono::nanoseconds kAgentLockWait = 10s;
// How long an update of settings.json waits for another process's update (a read and a write
// of a small file, milliseconds).
inline constexpr std::chrono::nanoseconds kSettingsLockWait = 2s;
// How long setting up the store (creating or pruning the seed, adding a worktree) waits for
// another process's set-up: a few set-up git runs, and on first use the migration's commits.
inline constexpr std::chrono::nanoseconds kSetupLockWait = 10s;

}  // namespace orv::limits
