/*
 * Keeps one agent's sync record as a JSON file and applies the result of a sync to it. Both
 * outcome functions load the old record, take the current time and save a whole new text. A
 * success starts from an empty record, a failure builds on the old one. Loading and saving are
 * separate steps, so the agent's lock must be held across both or a count could be lost.
 */
#include "common/sync/agent_record.hpp"

#include <limits>
#include <new>

#include "common/file_io.hpp"
#include "common/json_text.hpp"
#include "common/settings_internal.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "text/utf8.hpp"

namespace orv::detail {
namespace {

// False only for a value of the wrong type. An absent or null field is fine and leaves the text
// unset, so the null from text_value reads back as unset.
bool read_text(const Json& object, const char* name, std::optional<std::string>& text) {
  auto found = object.find(name);
  if (found == object.end() || found->is_null()) return true;
  if (!found->is_string()) return false;
  text = found->get_ref<const std::string&>();
  return true;
}

Json text_value(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  // A failure reason may carry bytes that are not UTF-8, which JSON text cannot hold.
  return text::decode_lossy(*text);
}

Result<void, std::error_code> save(std::string_view id, const AgentSyncRecord& record) {
  return replace_file(agent_sync_record_path(id), encode_agent_sync_record(record) + "\n");
}

}  // namespace

// The suffix is appended with += to extend the last name; /= would put the file inside the
// worktree.
std::filesystem::path agent_sync_record_path(std::string_view id) {
  std::filesystem::path path = agent_worktree_dir(id);
  path += ".sync.json";
  return path;
}

std::string encode_agent_sync_record(const AgentSyncRecord& record) {
  Json json = Json::object();
  json["last_success_ts"] = text_value(record.last_success_ts);
  json["consecutive_failures"] = record.consecutive_failures;
  json["last_failure_ts"] = text_value(record.last_failure_ts);
  json["last_failure_reason"] = text_value(record.last_failure_reason);
  json["next_retry_after_ts"] = text_value(record.next_retry_after_ts);
  return json_text_indented(json);
}

std::optional<AgentSyncRecord> decode_agent_sync_record(std::string_view text) {
  std::optional<Json> json;
  try {
    json = parse_json_text(text);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  if (!json || !json->is_object()) return std::nullopt;
  AgentSyncRecord record;
  if (!read_text(*json, "last_success_ts", record.last_success_ts) ||
      !read_text(*json, "last_failure_ts", record.last_failure_ts) ||
      !read_text(*json, "last_failure_reason", record.last_failure_reason) ||
      !read_text(*json, "next_retry_after_ts", record.next_retry_after_ts)) {
    return std::nullopt;
  }
  if (auto count = json->find("consecutive_failures"); count != json->end()) {
    // A negative or fractional count, such as -1 or 2.5, rejects the whole record.
    if (!count->is_number_unsigned()) return std::nullopt;
    const auto number = count->get<std::uint64_t>();
    // Clamped before narrowing: 4294967296 becomes 4294967295, where a bare cast would wrap to 0.
    record.consecutive_failures = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(number, std::numeric_limits<std::uint32_t>::max()));
  }
  return record;
}

AgentSyncRecord load_agent_sync_record(std::string_view id) {
  auto text = read_whole_file(agent_sync_record_path(id));
  if (!text) return {};
  return decode_agent_sync_record(*text).value_or(AgentSyncRecord{});
}

// True while the sync must wait. At the retry time itself the wait is over, and with no retry time
// there is none.
bool agent_backing_off(const AgentSyncRecord& record, std::string_view now) {
  return record.next_retry_after_ts && now < std::string_view(*record.next_retry_after_ts);
}

Result<void, std::error_code> record_agent_success(std::string_view id) {
  const AgentSyncRecord before = load_agent_sync_record(id);
  const std::string now = now_timestamp();
  AgentSyncRecord after;
  after.last_success_ts = now;
  // The common case: nothing had failed, and the last success is recent enough to stand.
  if (before.consecutive_failures == 0 && !before.last_failure_ts && !before.last_failure_reason &&
      !before.next_retry_after_ts && before.last_success_ts) {
    // After a success at 12:00:00, one at 12:00:30 writes nothing and one at 12:01:00 writes
    // again. If the old time cannot be added to, the record is written.
    const auto stale = add_seconds(*before.last_success_ts, 60);
    if (stale && now < *stale) return {};
  }
  return save(id, after);
}

Result<void, std::error_code> record_agent_failure(std::string_view id, std::string_view reason) {
  // Starting from the old record keeps last_success_ts and the count so far.
  AgentSyncRecord record = load_agent_sync_record(id);
  const std::string now = now_timestamp();
  record.consecutive_failures = saturating_increment(record.consecutive_failures);
  record.last_failure_ts = now;
  record.last_failure_reason = std::string(reason);
  // With two failures before, the count is now 3 and the wait 900 seconds. If the sum cannot be
  // formed, the retry time is now, which means no wait.
  record.next_retry_after_ts =
      add_seconds(now, backoff_seconds(record.consecutive_failures)).value_or(now);
  return save(id, record);
}

}  // namespace orv::detail
