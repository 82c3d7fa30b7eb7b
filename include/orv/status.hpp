// What a dashboard reads from the tracked store: its agents, one agent's status, an agent's
// history with the stamp of each commit, and the same values as JSON documents (schema 1, the
// documents `orv-tracked ... --json` prints, written down in docs/cli-json.md). None of these
// calls takes an agent's lock or changes the store; each may block on local git runs only (10 s
// at most each), never on the network.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orv/error_code.hpp"
#include "orv/export.hpp"
#include "orv/result.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"

namespace orv {

// Raised when a member of a JSON document is removed or renamed or its type changes; adding a
// member keeps it.
inline constexpr int kJsonSchemaVersion = 1;

// One commit.
struct CommitSummary {
  std::string id;            // the full commit id
  std::string short_id;      // git's abbreviation
  std::string committed_ts;  // the committer date, "YYYY-MM-DDTHH:MM:SSZ" in UTC
  std::string subject;
};

// One agent's worktree and how far its branch is from the remote.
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

// A commit and the stamp its trailers carry; a stamp field absent from the trailers is nothing
// (the seed commit has none at all).
struct StampedCommit {
  CommitSummary commit;
  std::optional<std::string> machine;       // trailer Machine
  std::optional<std::string> project;       // trailer Project
  std::optional<std::string> branch;        // trailer Branch
  std::optional<std::string> head_sha;      // trailer Head-SHA
  std::optional<std::string> head_subject;  // trailer Head-Subject
};

// One agent's status. Errors, with their codes: InvalidId (invalid_id) for a bad id, before
// touching the disk; WorktreeFailed "agent <id> has no worktree" (worktree_failed) when it has
// none; GitUnavailable (git_missing, spawn_failed) when git cannot be started, without the
// library's warning on standard error (a reader reports the failure itself); GitFailed when a
// query fails (git_failed), overruns its limit (timed_out) or is cancelled (cancelled). Blocks
// on four local git runs. May throw FatalError when the home cannot be resolved.
ORV_TRACKED_API Result<AgentSummary, TrackedError> agent_status(std::string_view id);

// The status of every agent that has a worktree (agent_ids), sorted by id; all or none. Errors
// as agent_status, and Io (io) when the agents' directory cannot be listed. An empty list when
// there is no store yet. Blocks on four local git runs per agent.
ORV_TRACKED_API Result<std::vector<AgentSummary>, TrackedError> list_agents();

// The commits of the agent's branch a-<id>, newest first, at most `max_count` of them (all when
// nothing). Errors as agent_status; blocks on one local git run.
ORV_TRACKED_API Result<std::vector<StampedCommit>, TrackedError> agent_log(
    std::string_view id, std::optional<std::uint64_t> max_count = std::nullopt);

// The URL of the remote `origin` in the seed repository's configuration, which every agent's
// worktree shares; nothing when there is no seed, no origin, or git cannot tell. Never fails.
ORV_TRACKED_API std::optional<std::string> store_origin_url();

// scheme://user:password@host... with the password replaced by "***". Anything else, including
// a URL with a user name alone, comes back unchanged.
ORV_TRACKED_API std::string redact_url_password(std::string_view url);

// The JSON documents, two-space indented, without a final line feed; every one is an object
// whose member "schema" is kJsonSchemaVersion, with every member present (an absent value is
// null) and a URL's password shown as "***". Invalid UTF-8 in a text is written as U+FFFD.
// Never fail (but std::bad_alloc).

// `sync status --json`: {"schema", "sync": the stored record, "origin_url", "origin_differs"}.
// `agent`, when given: also "agent": {"id", "sync": the five members of its record, "unpushed"}
// (`sync status AGENT --json`).
ORV_TRACKED_API std::string sync_status_json(const SyncSettings& record,
                                             const std::optional<std::string>& origin_url,
                                             const AgentSyncState* agent = nullptr);

// `agents --json`: {"schema", "agents": [{"id", "branch", "worktree", "last_commit",
// "unpushed", "sync"}, ...]}.
ORV_TRACKED_API std::string agents_json(const std::vector<AgentSummary>& agents);

// One agent as an element of `agents --json`, in a document of its own: {"schema", "agent":
// {"id", "branch", ...}}.
ORV_TRACKED_API std::string agent_status_json(const AgentSummary& agent);

// `log AGENT --json`: {"schema", "agent", "commits": [{"id", "short_id", "committed_ts",
// "subject", "machine", "project", "branch", "head_sha", "head_subject"}, ...]}, in the order
// given.
ORV_TRACKED_API std::string agent_log_json(std::string_view agent,
                                           const std::vector<StampedCommit>& commits);

// The documents of the write calls: what `orv-tracked ensure|commit|sync now|sync enable --json`
// print and what the C interface (orv/tracked.h) hands out. A sync report is {"succeeded",
// "gate", "retry_after_ts", "fetch", "rebase", "push", "lost_races", "failure_scope",
// "failure_reason", "recorded", "held_back", "clashes"}, each step {"ran", "error": null or
// {"code", "message"}}; an error is {"code": error_code_name, "message": the message form}.
// docs/cli-json.md has them member by member.

// {"schema", "agent", "branch", "worktree"}: what `ensure --json` prints.
ORV_TRACKED_API std::string ensure_json(std::string_view agent,
                                        const std::filesystem::path& worktree);

// {"schema", "agent", "branch", "commit_id", "short_id", "subject", "sync": the report}.
ORV_TRACKED_API std::string commit_outcome_json(std::string_view agent,
                                                const CommitOutcome& outcome);

// {"schema", "agent", "sync": the report}.
ORV_TRACKED_API std::string sync_report_json(std::string_view agent, const SyncReport& report);

// {"schema", "agents": [{"agent", "sync": the report or null, "error": null or the error}]}.
ORV_TRACKED_API std::string pending_syncs_json(const std::vector<AgentSyncOutcome>& outcomes);

// {"schema", "remote_url" (a password as "***"), "origin": {"change": "no_store", "unchanged",
// "moved" or "added", "previous_url"}}: sync enabled with `url`, and what became of origin.
ORV_TRACKED_API std::string sync_enable_json(std::string_view url, const OriginChange& change);

// {"schema", "error": {"code", "message"}}: a write command's failure as a document of its own.
ORV_TRACKED_API std::string error_json(ErrorCode code, std::string_view message);

// {"code", "message"} of a TrackedError, without "schema": a member of other documents.
ORV_TRACKED_API std::string tracked_error_json(const TrackedError& error);

// Whether the store's origin points elsewhere than the stored remote URL: there is an origin
// and it is not the URL sync was enabled with (or no URL is stored).
ORV_TRACKED_API bool origin_differs(const SyncSettings& record,
                                    const std::optional<std::string>& origin_url);

}  // namespace orv
