// What makes a write the library reports done outlast a power cut: git's own flushing settings on
// every git run, and the library's files flushed before their rename (platform::ReplaceOptions).
#pragma once

#include <atomic>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace orv::detail {

// On git's command line of every run, so that they win over any configuration. git flushes
// nothing of a commit by default (neither loose objects nor refs), and a cut then leaves the
// classic "object file ... is empty" that stops every later command in the store.
// - committed: loose objects, packs and refs, what a commit, the sync's replay (write-tree,
//   commit-tree, update-ref), a fetch and a push write; packs' indexes and the commit graph are
//   flushed by git's default, which this adds to.
// - batch: the loose objects of one `git add` share one disk flush instead of one each (2,000
//   files would otherwise cost 2,000 flushes).
// Not the index: it is derived (the branch plus what is staged), most runs rewrite it (add,
// commit, the refresh after a sync, and the replay's private one), and each flush costs as much
// as a tenth of a commit. git replaces it by rename, which journaling file systems (ext4's
// auto_da_alloc) order after its data; one a cut truncated anyway is named with its repair
// (tracked/damage.hpp).
// Both settings need git 2.37 (core.fsync came in 2.36, its batch method in 2.37); the library
// requires 2.38. Runs that write nothing read them and do nothing more.
inline const std::vector<std::pair<std::string, std::string>>& durable_git_settings() {
  static const std::vector<std::pair<std::string, std::string>> settings = {
      {"core.fsync", "committed"}, {"core.fsyncMethod", "batch"}};
  return settings;
}

// What the payload commit's add and commit get on top of their limit for the flushes they ask
// of the disk (one for the add's objects; the commit's tree, commit and ref). A flush takes a
// few milliseconds, but on a busy file system (ext4 writing out other programs' data with
// ours) one can take hundreds, which alone would overrun a 500 ms limit meant to stop hangs.
inline constexpr std::chrono::nanoseconds kFlushAllowance = std::chrono::seconds(2);

namespace testing {
// Off only in the benchmark that measures what durability costs, side by side in one process.
inline std::atomic<bool> durable_writes{true};
}  // namespace testing

inline bool durable_writes() {
  return testing::durable_writes.load(std::memory_order_relaxed);
}

// kFlushAllowance when git's runs flush, else nothing.
inline std::chrono::nanoseconds flush_allowance() {
  return durable_writes() ? kFlushAllowance : std::chrono::nanoseconds(0);
}

}  // namespace orv::detail
