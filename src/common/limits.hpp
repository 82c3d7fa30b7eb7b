// The time limit of every git command the library runs. A git that overruns its limit is
// stopped (see run_git); the limits are chosen so that a healthy local git never meets them.
#pragma once

#include <atomic>
#include <chrono>

namespace orv::limits {

using namespace std::chrono_literals;

// Local queries, worktree prunes, and the add and commit of a payload.
inline constexpr std::chrono::nanoseconds kLocal = 500ms;
// Creating the seed repository, adding a worktree, the salvage, and the migration's commits.
inline constexpr std::chrono::nanoseconds kSetup = 2s;
// Listing and adding remotes, and aborting an interrupted rebase.
inline constexpr std::chrono::nanoseconds kRemoteConfig = 5s;
// Commands that may talk to the remote or rewrite the worktree: stash, fetch, rebase, push.
inline constexpr std::chrono::nanoseconds kNetwork = 30s;

// The limit the sync's commands run with: kNetwork, unless a test that makes git hang at a sync
// step has shortened it (set it back to kNetwork when done). Nothing outside the tests sets it.
inline std::atomic<std::chrono::nanoseconds::rep>& network_limit_override() {
  static std::atomic<std::chrono::nanoseconds::rep> limit{kNetwork.count()};
  return limit;
}
inline std::chrono::nanoseconds network() {
  return std::chrono::nanoseconds(network_limit_override().load(std::memory_order_relaxed));
}

}  // namespace orv::limits
