// One agent's own sync record: the failures that belong to its branch alone (the remote refused
// this ref, its replay failed, the remote rewrote its history). They gate this agent only, so one
// branch at fault holds back no other agent; failures of the remote as a whole stay in the
// store-wide record of settings.json.
//
// Kept in <tracked>/agents/<id>.sync.json, beside the worktree and its lock (ids hold no '.', so
// no agent's worktree can bear the name), written whole by rename under the agent's lock. A
// missing or damaged record reads as "no failure".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "orv/result.hpp"
#include "orv/sync.hpp"

namespace orv::detail {

struct AgentSyncRecord {
  std::optional<std::string> last_success_ts;
  std::uint32_t consecutive_failures = 0;
  std::optional<std::string> last_failure_ts;
  std::optional<std::string> last_failure_reason;
  std::optional<std::string> next_retry_after_ts;
  bool operator==(const AgentSyncRecord&) const = default;
};

std::filesystem::path agent_sync_record_path(std::string_view id);

// The record, or the empty one when the file is missing, unreadable or not a record.
AgentSyncRecord load_agent_sync_record(std::string_view id);

// The JSON text stored, and its reading (nothing when the text is not a record).
std::string encode_agent_sync_record(const AgentSyncRecord& record);
std::optional<AgentSyncRecord> decode_agent_sync_record(std::string_view text);

// Whether the agent's own back-off lets a sync run at `now` (text order, as the store-wide gate).
bool agent_backing_off(const AgentSyncRecord& record, std::string_view now);

// A sync of the agent's branch reached the remote: the failure fields are cleared and the time
// kept. Nothing is written when the record already says so but for the time of the last
// success, which is rewritten at most once a minute (a sync per commit would otherwise add a
// file write to every commit). The caller holds the agent's lock.
Result<void, std::error_code> record_agent_success(std::string_view id);

// A failure of the agent's branch: counted, with the reason and the same back-off schedule as
// the store-wide record. The caller holds the agent's lock.
Result<void, std::error_code> record_agent_failure(std::string_view id, std::string_view reason);

}  // namespace orv::detail
