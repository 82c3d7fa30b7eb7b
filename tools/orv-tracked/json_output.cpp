/*
 * Turns sync records, agent lists, commits and errors into the JSON text the tool prints. The
 * public functions build an ordered JSON object that starts with the schema version, fill it
 * through the small helpers in the unnamed namespace, and pass it to text() for serialising; only
 * origin_differs returns a plain bool. Members keep the order in which they are inserted, so
 * moving a line here changes the output. An absent value is written as null, not left out, and the
 * remote, origin and previous URLs go through redact_url_password first. No state is kept between
 * calls.
 */
#include "json_output.hpp"

#include <nlohmann/json.hpp>

#include "format.hpp"

namespace orv::cli {
namespace {

using Json = nlohmann::ordered_json;

// Only an absent optional becomes null; a present but empty string is written as "".
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

Json optional_url(const std::optional<std::string>& url) {
  return url ? Json(redact_url_password(*url)) : Json(nullptr);
}

Json commit_json(const CommitSummary& commit) {
  return Json{{"id", commit.id},
              {"short_id", commit.short_id},
              {"committed_ts", commit.committed_ts},
              {"subject", commit.subject}};
}

// The agent's own record, member for member as agents/<id>.sync.json holds it.
Json agent_record_json(const AgentSyncState& state) {
  return Json{{"last_success_ts", optional_text(state.last_success_ts)},
              {"consecutive_failures", state.consecutive_failures},
              {"last_failure_ts", optional_text(state.last_failure_ts)},
              {"last_failure_reason", optional_text(state.last_failure_reason)},
              {"next_retry_after_ts", optional_text(state.next_retry_after_ts)}};
}

Json sync_status_document(const SyncSettings& record,
                          const std::optional<std::string>& origin_url) {
  // The record is serialised by sync_record_json and parsed back, so its members and their order
  // are decided there and not repeated here.
  Json sync = Json::parse(sync_record_json(record));
  // Overwrites the URL taken from the record with the redacted one; assigning to a key that an
  // ordered object already holds keeps its position.
  sync["remote_url"] = optional_url(record.remote_url);
  Json out{{"schema", kJsonSchemaVersion}};
  out["sync"] = std::move(sync);
  out["origin_url"] = optional_url(origin_url);
  // Compares the URLs as stored, before redaction, so two that differ only in their password count
  // as different.
  out["origin_differs"] = origin_differs(record, origin_url);
  return out;
}

Json document(const char* member, Json value) {
  Json out{{"schema", kJsonSchemaVersion}};
  out[member] = std::move(value);
  return out;
}

// The switch has no default, so a compiler can warn when a new enumerator lacks a name; a value
// outside the enumerators falls through to "unknown".
std::string_view gate_name(SyncGate gate) {
  switch (gate) {
    case SyncGate::Run:
      return "run";
    case SyncGate::NotEnabled:
      return "not_enabled";
    case SyncGate::BackingOff:
      return "backing_off";
    case SyncGate::AgentBackingOff:
      return "agent_backing_off";
  }
  return "unknown";
}

std::string_view scope_name(FailureScope scope) {
  switch (scope) {
    case FailureScope::None:
      return "none";
    case FailureScope::Remote:
      return "remote";
    case FailureScope::Branch:
      return "branch";
  }
  return "unknown";
}

// The two members are read together: "ran" false with a null error is a step that was not reached
// or not needed, "ran" true with a null error one that reported no error.
Json step_json(const SyncStep& step) {
  Json error = nullptr;
  if (step.error) {
    error = Json{{"code", error_code_name(step.error->code())}, {"message", step.error->debug()}};
  }
  return Json{{"ran", step.ran}, {"error", std::move(error)}};
}

Json sync_report_json(const SyncReport& report) {
  return Json{{"succeeded", report.succeeded()},
              {"gate", gate_name(report.gate)},
              {"retry_after_ts", optional_text(report.retry_after)},
              {"fetch", step_json(report.fetch)},
              {"rebase", step_json(report.rebase)},
              {"push", step_json(report.push)},
              {"lost_races", report.lost_races},
              {"failure_scope", scope_name(report.failure_scope)},
              {"failure_reason",
               report.failure_reason.empty() ? Json(nullptr) : Json(report.failure_reason)},
              {"recorded", report.recorded},
              {"held_back", report.held_back},
              {"clashes", report.clashes}};
}

// Texts from git and from the store are valid UTF-8 by the time they get here; should one not
// be, it is written with U+FFFD rather than refused.
std::string text(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool origin_differs(const SyncSettings& record, const std::optional<std::string>& origin_url) {
  // With no origin there is nothing to compare and the result is false; an origin set while the
  // record has no remote URL counts as different.
  return origin_url && origin_url != record.remote_url;
}

std::string sync_status_json(const SyncSettings& record,
                             const std::optional<std::string>& origin_url) {
  return text(sync_status_document(record, origin_url));
}

std::string sync_status_json(const SyncSettings& record,
                             const std::optional<std::string>& origin_url,
                             const AgentSyncState& agent) {
  // Extends the same document as the overload without an agent, so a reader of that one finds its
  // members unchanged here, with "agent" added last.
  Json out = sync_status_document(record, origin_url);
  out["agent"] = Json{{"id", agent.agent},
                      {"sync", agent_record_json(agent)},
                      {"unpushed", agent.unpushed ? Json(*agent.unpushed) : Json(nullptr)}};
  return text(out);
}

std::string agents_json(const std::vector<AgentSummary>& agents) {
  // Starts as an explicit array, so that no agents gives [] and not null.
  Json list = Json::array();
  for (const auto& agent : agents) {
    list.push_back(Json{
        {"id", agent.id},
        {"branch", optional_text(agent.branch)},
        {"worktree", path_text(agent.worktree)},
        {"last_commit", agent.last_commit ? commit_json(*agent.last_commit) : Json(nullptr)},
        {"unpushed", agent.unpushed ? Json(*agent.unpushed) : Json(nullptr)},
        {"sync", agent_record_json(agent.sync)},
    });
  }
  return text(document("agents", std::move(list)));
}

std::string ensure_json(const std::string& agent, const std::filesystem::path& worktree) {
  return text(Json{{"schema", kJsonSchemaVersion},
                   {"agent", agent},
                   {"branch", "a-" + agent},
                   {"worktree", path_text(worktree)}});
}

std::string commit_json(const std::string& agent, const CommitOutcome& made) {
  Json out{{"schema", kJsonSchemaVersion},
           {"agent", agent},
           {"branch", made.branch},
           {"commit_id", made.commit_id},
           {"short_id", made.commit_id.substr(0, 7)},
           {"subject", made.subject}};
  out["sync"] = sync_report_json(made.sync);
  return text(out);
}

std::string sync_now_json(const std::string& agent, const SyncReport& report) {
  Json out{{"schema", kJsonSchemaVersion}, {"agent", agent}};
  out["sync"] = sync_report_json(report);
  return text(out);
}

std::string sync_enable_json(const std::string& url, const OriginChange& change) {
  // Holds for NoStore, and for a value that no case below matches.
  std::string_view kind = "no_store";
  switch (change.kind) {
    case OriginChange::Kind::NoStore:
      break;
    case OriginChange::Kind::Unchanged:
      kind = "unchanged";
      break;
    case OriginChange::Kind::Moved:
      kind = "moved";
      break;
    case OriginChange::Kind::Added:
      kind = "added";
      break;
  }
  Json out{{"schema", kJsonSchemaVersion}, {"remote_url", redact_url_password(url)}};
  out["origin"] = Json{{"change", kind}, {"previous_url", optional_url(change.previous_url)}};
  return text(out);
}

std::string error_json(ErrorCode code, const std::string& message) {
  Json out{{"schema", kJsonSchemaVersion}};
  // Uses the same error_code_name as step_json, so a code reads alike whether a command failed or
  // a sync step did.
  out["error"] = Json{{"code", error_code_name(code)}, {"message", message}};
  return text(out);
}

std::string log_json(const std::string& agent, const std::vector<StampedCommit>& commits) {
  Json list = Json::array();
  for (const auto& stamped : commits) {
    Json entry = commit_json(stamped.commit);
    // The stamp fields are added to each entry even when the commit has no stamp, as nulls, so
    // that every entry has the same keys.
    entry["machine"] = optional_text(stamped.machine);
    entry["project"] = optional_text(stamped.project);
    entry["branch"] = optional_text(stamped.branch);
    entry["head_sha"] = optional_text(stamped.head_sha);
    entry["head_subject"] = optional_text(stamped.head_subject);
    list.push_back(std::move(entry));
  }
  Json out{{"schema", kJsonSchemaVersion}, {"agent", agent}};
  out["commits"] = std::move(list);
  return text(out);
}

}  // namespace orv::cli
