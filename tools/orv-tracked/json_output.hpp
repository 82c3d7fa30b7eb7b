// The JSON documents the tool prints under --json: one schema, written down in docs/cli-json.md.
// Every document is an object whose member "schema" gives the version of that schema; members are
// never left out (an absent value is null), times are the store's 20-character UTC text, counts
// are JSON numbers, and a password in a URL is shown as "***".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orv/settings.hpp"
#include "orv/status.hpp"
#include "orv/tracked.hpp"

namespace orv::cli {

// The documents come from the library (orv/status.hpp), which the C interface hands out too;
// these are the tool's spellings of them.

// orv::sync_status_json with the agent's own sync state beside it: {..., "agent": {"id", "sync":
// the five members of its record, "unpushed"}}.
inline std::string sync_status_json(const SyncSettings& record,
                                    const std::optional<std::string>& origin_url,
                                    const AgentSyncState& agent) {
  return orv::sync_status_json(record, origin_url, &agent);
}

// {"schema", "agent", "commits": [...]}, newest first as given.
inline std::string log_json(const std::string& agent, const std::vector<StampedCommit>& commits) {
  return agent_log_json(agent, commits);
}

// {"schema", "agent", "branch", "commit_id", "short_id", "subject", "sync": a sync report}.
inline std::string commit_json(const std::string& agent, const CommitOutcome& made) {
  return commit_outcome_json(agent, made);
}

// {"schema", "agent", "sync": a sync report}: what `sync now AGENT --json` prints.
inline std::string sync_now_json(const std::string& agent, const SyncReport& report) {
  return sync_report_json(agent, report);
}

}  // namespace orv::cli
