// git's failure as a TrackedError for callers that report it themselves.
#pragma once

#include "orv/git.hpp"
#include "orv/tracked.hpp"

namespace orv::detail {

// tracked_error_from_git without its one-time warning on standard error for a git that cannot
// be started: the reader of a result (a dashboard, a JSON document) says it once itself.
inline TrackedError quiet_tracked_error(const GitRunError& error) {
  if (error.kind() == GitRunError::Kind::SpawnFailed) {
    return TrackedError::git_unavailable(error.io_error());
  }
  return tracked_error_from_git(error);
}

}  // namespace orv::detail
