// A machine-readable code for each failure, beside the error's kind and message: what a host
// branches on (retry, ignore, alert) without reading English.
#pragma once

#include <string_view>

#include "orv/export.hpp"

namespace orv {

// The values are stable: they cross the C ABI and appear in the tool's JSON documents by name.
enum class ErrorCode : int {
  Ok = 0,           // no failure
  GitFailed,        // git ran and refused, or failed in a way no other code names
  NothingToCommit,  // the commit had no change to record (an unchanged file)
  PathRefused,      // a payload path that is absolute, climbs out with "..", passes through a
                    // symbolic link or names something inside ".git"
  AgentBusy,        // another process holds the agent's lock ("another process is committing for
                    // agent <id>"), or the store's set-up lock: try again later
  TimedOut,         // a git run overran its time limit and was stopped
  Cancelled,        // cancel_git_runs() stopped the run, or it was never started
  GitMissing,       // git is not installed or not on the search path
  SpawnFailed,      // git could not be started for another reason (no descriptors or processes)
  Io,               // reading or writing the library's own files failed
  InvalidId,        // an agent id outside [A-Za-z0-9_-]+
  WorktreeFailed,   // the agent's worktree could not be made or is missing
  InvalidTrigger,   // a trigger name outside boot|pulse|commune|signoff
  StoreDamaged,     // the seed repository or a worktree is damaged
};

// The code's name in snake case ("ok", "git_failed", "nothing_to_commit", "path_refused",
// "agent_busy", "timed_out", "cancelled", "git_missing", "spawn_failed", "io", "invalid_id",
// "worktree_failed", "invalid_trigger", "store_damaged"); "unknown" for a value outside the enum.
ORV_TRACKED_API std::string_view error_code_name(ErrorCode code) noexcept;

}  // namespace orv
