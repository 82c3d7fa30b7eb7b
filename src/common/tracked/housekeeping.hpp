// Keeping the seed repository tidy: git's own housekeeping, run by the library on its own terms.
#pragma once

#include <filesystem>

namespace orv::detail {

// Runs `git worktree prune` on the seed repository, unless a look at its worktree registrations
// shows that git would find nothing to prune: every entry below worktrees/ is a directory that
// is locked, or whose gitdir file names a path that exists, no two name the same path, and the
// directory worktrees/ is not empty (git removes an empty one). The look is git's own rules for
// a stale registration, made without starting git, which in a store of a thousand agents costs
// a few milliseconds where the prune costs tens. Anything the look does not recognise (a
// relative gitdir, an unreadable file) leaves the decision to git. Best effort: nothing is
// reported.
void prune_worktrees(const std::filesystem::path& seed);

// Whether `git worktree prune` on the seed would find something to do; exposed for the tests.
bool worktree_prune_needed(const std::filesystem::path& seed);

// Runs `git gc --auto` on the seed repository, detached (git packs the store in a process of
// its own once it has packed the refs and expired the reflogs; this run is bounded by
// limits::kHousekeeping), when git's thresholds say it is due: more loose objects than gc.auto
// allows (6700 by default, estimated as git does from one of the 256 object directories) or
// more packs than gc.autoPackLimit (50). The estimate only decides whether git is asked; git
// decides, with the user's own settings. Best effort: nothing is reported.
//
// Every other git command of the library runs with git's automatic housekeeping off, so that
// it never runs inside a payload commit's limit and turns a made commit into a failure.
void run_housekeeping_if_due();

}  // namespace orv::detail
