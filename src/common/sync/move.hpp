// Moving an agent's branch to a new tip under its worktree, without ever writing over the
// agent's files.
//
// The branch moves by compare-and-swap (`update-ref <new> <old>`); then the worktree follows,
// path by path, only where the new tip differs from the old one:
// - a file that is exactly the old tip's (bytes and kind), with the index entry the old tip's,
//   takes the new tip's content (written byte for byte from the object, through no filter, never
//   through a link) or is removed;
// - anything else (a file the agent changed, created or deleted without committing, an untracked
//   or ignored file where the new tip adds one, a staged version) stays exactly as it is: its
//   index entry takes the new tip's, so that it shows as an uncommitted change on top of the new
//   tip, unless the agent had staged a version of its own, which stays staged.
//
// Before the branch moves, the step is written to a journal in the worktree's private git
// directory (<git dir>/orv-sync-journal: the branch, the old tip, the new tip). A host killed
// anywhere in between leaves the journal, and the next call for the agent finishes the step by
// the same rules (which are safe to run twice), or drops it when the branch never moved.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/git_plumbing.hpp"
#include "orv/git.hpp"
#include "orv/result.hpp"

namespace orv::detail {

struct Moved {
  // Paths the new tip changes that stay as the agent left them.
  std::vector<std::string> held_back;
};

// Moves refs/heads/<branch> from `old_tip` to `new_tip` and brings the worktree along, as
// above. Fails (and changes nothing) when the branch is no longer at `old_tip`. The new tip's
// files are taken from `objects` where it has them (the replay that made the tip read them).
Result<Moved, GitRunError> move_branch(const std::filesystem::path& worktree,
                                       std::string_view branch, std::string_view old_tip,
                                       std::string_view new_tip, std::chrono::nanoseconds limit,
                                       ObjectCache* objects = nullptr);

// Finishes a move that a killed host left half done (its journal is there), or drops the journal
// of one whose branch never moved. Cheap when there is none: one file's metadata. Run under the
// agent's lock before anything else uses the worktree. Also leaves a rebase that an older
// version of the library left stopped in the worktree (HEAD back on the branch, the index to its
// tip, the worktree's files untouched). Returns whether there was anything to finish.
bool finish_interrupted_sync(const std::filesystem::path& worktree, std::string_view branch);

// Whether there is anything for finish_interrupted_sync to do: a journal, or a stopped rebase.
bool interrupted_sync_pending(const std::filesystem::path& worktree);

// finish_interrupted_sync for an agent's worktree, under the agent's lock (taken here, and only
// when something is pending); nothing when the lock cannot be had. For the calls that do not
// hold the lock themselves (ensure_worktree).
void finish_interrupted_sync_of_agent(std::string_view id, const std::filesystem::path& worktree);

}  // namespace orv::detail
