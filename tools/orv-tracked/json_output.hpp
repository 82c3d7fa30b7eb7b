// The JSON documents of `sync status --json`, `agents --json` and `log --json`: one schema,
// written down in docs/cli-json.md. Every document is an object whose member "schema" gives the
// version of that schema; members are never left out (an absent value is null), times are the
// store's 20-character UTC text, counts are JSON numbers, and a password in a URL is shown as
// "***".
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "store.hpp"

namespace orv::cli {

// Raised when a member is removed or renamed or its type changes; adding a member keeps it.
inline constexpr int kJsonSchemaVersion = 1;

// {"schema", "sync": the ten members of the stored record, "origin_url", "origin_differs"}.
// `origin_url`: the URL of the store's remote origin (store_origin_url).
std::string sync_status_json(const SyncSettings& record,
                             const std::optional<std::string>& origin_url);

// The same, with the agent's own sync state beside it: {..., "agent": {"id", "sync": the five
// members of its record, "unpushed"}}.
std::string sync_status_json(const SyncSettings& record,
                             const std::optional<std::string>& origin_url,
                             const AgentSyncState& agent);

// {"schema", "agents": [{"id", "branch", "worktree", "last_commit", "unpushed", "sync"}, ...]},
// "sync" holding the five members of the agent's own record.
std::string agents_json(const std::vector<AgentSummary>& agents);

// {"schema", "agent", "commits": [{"id", "short_id", "committed_ts", "subject", "machine",
// "project", "branch", "head_sha", "head_subject"}, ...]}, newest first as given.
std::string log_json(const std::string& agent, const std::vector<StampedCommit>& commits);

// {"schema", "agent", "branch", "worktree"}: what `ensure --json` prints.
std::string ensure_json(const std::string& agent, const std::filesystem::path& worktree);

// {"schema", "agent", "branch", "commit_id", "short_id", "subject", "sync": a sync report}.
std::string commit_json(const std::string& agent, const CommitOutcome& made);

// {"schema", "agent", "sync": a sync report}: what `sync now AGENT --json` prints.
std::string sync_now_json(const std::string& agent, const SyncReport& report);

// {"schema", "remote_url", "origin": {"change", "previous_url"}}: `sync enable --json`.
std::string sync_enable_json(const std::string& url, const OriginChange& change);

// {"schema", "error": {"code", "message"}}: a write command's failure under --json.
std::string error_json(ErrorCode code, const std::string& message);

// Whether the store's origin points elsewhere than the stored remote URL: there is an origin and
// it is not the URL sync was enabled with (or no URL is stored).
bool origin_differs(const SyncSettings& record, const std::optional<std::string>& origin_url);

}  // namespace orv::cli
