// Keeping the seed repository tidy: git's own housekeeping, run by the library on its own terms.
#pragma once

namespace orv::detail {

// Runs `git gc --auto` on the seed repository, in the foreground and bounded by
// limits::kHousekeeping, when git's thresholds say it is due: more loose objects than gc.auto
// allows (6700 by default, estimated as git does from one of the 256 object directories) or
// more packs than gc.autoPackLimit (50). The estimate only decides whether git is asked; git
// decides, with the user's own settings. Best effort: nothing is reported.
//
// Every other git command of the library runs with git's automatic housekeeping off, so that
// it never runs inside a payload commit's limit and turns a made commit into a failure.
void run_housekeeping_if_due();

}  // namespace orv::detail
