// What orv-tracked reads from the tracked store and the one change it makes to the seed's
// configuration, beyond the library's calls. Candidates for the library: each has the shape of
// a library call (values as results, nothing thrown but FatalError from the home resolution).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orv/result.hpp"
#include "orv/tracked.hpp"

namespace orv::cli {

// One commit as the tool shows it.
struct CommitSummary {
  std::string id;            // the full commit id
  std::string short_id;      // git's abbreviation
  std::string committed_ts;  // the committer date, "YYYY-MM-DDTHH:MM:SSZ" in UTC
  std::string subject;
};

struct AgentSummary {
  std::string id;
  std::optional<std::string> branch;  // the worktree's checked-out branch; nothing when detached
  std::filesystem::path worktree;
  std::optional<CommitSummary> last_commit;  // the worktree's HEAD; nothing for an unborn one
  // Commits on a-<id> that origin/a-<id> lacks; nothing when there is no origin/a-<id> (the
  // branch was never pushed, or its remote-tracking branch never fetched).
  std::optional<std::uint64_t> unpushed;
  // The agent's own sync record and count (agent_sync_state), whose `unpushed` counts a branch
  // never pushed too.
  AgentSyncState sync;
};

// A payload commit and the stamp its trailers carry; a stamp field absent from the trailers is
// nothing (the seed commit has none at all).
struct StampedCommit {
  CommitSummary commit;
  std::optional<std::string> machine;
  std::optional<std::string> project;
  std::optional<std::string> branch;
  std::optional<std::string> head_sha;
  std::optional<std::string> head_subject;
};

// git's failure as a TrackedError, like tracked_error_from_git but without its warning on
// standard error: a tool that reports the failure itself says it once.
TrackedError query_error(const GitRunError& error);

// The agent's worktree as `agents` shows it. GitUnavailable when git cannot be run, GitFailed
// when a query fails.
Result<AgentSummary, TrackedError> describe_agent(const std::string& id);

// The commits of the agent's branch a-<id>, newest first, at most `max_count` of them (all
// when nothing). The agent must have a worktree. Errors as describe_agent.
Result<std::vector<StampedCommit>, TrackedError> agent_log(const std::string& id,
                                                           std::optional<std::uint64_t> max_count);

// The URL of the remote `origin` in the seed repository's configuration, which every agent's
// worktree shares; nothing when there is no seed, no origin, or git cannot tell.
std::optional<std::string> store_origin_url();

// <tracked>/seed.
std::filesystem::path seed_dir();

}  // namespace orv::cli
