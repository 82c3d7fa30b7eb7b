// The JSON documents of orv/status.hpp: one schema (docs/cli-json.md) for the tool's --json
// output and the C ABI's results.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "common/status/quiet_error.hpp"
#include "orv/error_code.hpp"
#include "orv/status.hpp"
#include "platform/fs.hpp"

namespace orv {
namespace {

using Json = nlohmann::ordered_json;
using detail::quiet_tracked_error;

// An absent value becomes null instead of dropping the member, so a reader finds the same keys in
// every document; an empty string stays "" and is not turned into null.
Json optional_text(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}

// The password is masked here, so an optional URL goes into a document through this function and
// not through optional_text.
Json optional_url(const std::optional<std::string>& url) {
  return url ? Json(redact_url_password(*url)) : Json(nullptr);
}

// Null and 0 differ: for an agent's unpushed commits, 0 says the remote-tracking branch has them
// all, null that there is no count to give.
Json optional_count(const std::optional<std::uint64_t>& count) {
  return count ? Json(*count) : Json(nullptr);
}

// ordered_json keeps insertion order, so the order written here is the order in the output.
// agent_log_json appends its stamp members to this object.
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

// One agent as both agents_json and agent_status_json show it. The count comes from the summary,
// not from agent.sync: agent_status leaves it empty for a branch without a remote-tracking branch,
// although the sync state counts that one too.
Json agent_json(const AgentSummary& agent) {
  return Json{
      {"id", agent.id},
      {"branch", optional_text(agent.branch)},
      {"worktree", platform::path_to_utf8_lossy(agent.worktree)},
      {"last_commit", agent.last_commit ? commit_json(*agent.last_commit) : Json(nullptr)},
      {"unpushed", optional_count(agent.unpushed)},
      {"sync", agent_record_json(agent.sync)},
  };
}

// These strings are part of the documented schema, so renaming an enumerator must not change them.
// The switch has no default, which lets a compiler warn when a new gate lacks a name.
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
  // Reached only by a value outside the enumerators above.
  return "not_enabled";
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
  return "none";
}

std::string_view origin_kind_name(OriginChange::Kind kind) {
  switch (kind) {
    case OriginChange::Kind::NoStore:
      return "no_store";
    case OriginChange::Kind::Unchanged:
      return "unchanged";
    case OriginChange::Kind::Moved:
      return "moved";
    case OriginChange::Kind::Added:
      return "added";
  }
  return "no_store";
}

Json error_object(const TrackedError& error) {
  return Json{{"code", std::string(error_code_name(error.code()))}, {"message", error.message()}};
}

// A step's failure is told as the commit calls tell it: its code and its message form.
Json step_json(const SyncStep& step) {
  // Stays null unless the step holds an error, so "error" is present either way.
  Json error = nullptr;
  if (step.error) {
    error = Json{{"code", std::string(error_code_name(step.error->code()))},
                 {"message", quiet_tracked_error(*step.error).message()}};
  }
  return Json{{"ran", step.ran}, {"error", std::move(error)}};
}

// Shared by the commit, sync and pending-sync documents, so a member added here appears in all
// three. The failure reason is a plain string in the report; its empty value is written as null.
Json report_json(const SyncReport& report) {
  return Json{
      {"succeeded", report.succeeded()},
      {"gate", std::string(gate_name(report.gate))},
      {"retry_after_ts", optional_text(report.retry_after)},
      {"fetch", step_json(report.fetch)},
      {"rebase", step_json(report.rebase)},
      {"push", step_json(report.push)},
      {"lost_races", report.lost_races},
      {"failure_scope", std::string(scope_name(report.failure_scope))},
      {"failure_reason",
       report.failure_reason.empty() ? Json(nullptr) : Json(report.failure_reason)},
      {"recorded", report.recorded},
      {"held_back", report.held_back},
      {"clashes", report.clashes},
  };
}

// Puts the schema version first and the payload after it, under the given member name.
Json document(const char* member, Json value) {
  Json out{{"schema", kJsonSchemaVersion}};
  out[member] = std::move(value);
  return out;
}

// Texts from git and from the store are valid UTF-8 by the time they get here; should one not
// be, it is written with U+FFFD rather than refused.
std::string text(const Json& value) {
  return value.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Plain ASCII ranges: std::isalpha depends on the locale and is undefined for a negative char.
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// RFC 3986: a letter, then letters, digits, '+', '-' or '.'.
bool is_scheme(std::string_view text) {
  // front() needs a non-empty text, and all_of alone would accept an empty one.
  if (text.empty() || !is_letter(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return is_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::string redact_url_password(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  // The scp-like form "git@host:path" has no "://" and comes back unchanged.
  if (scheme_end == std::string_view::npos || !is_scheme(url.substr(0, scheme_end))) {
    return std::string(url);
  }
  const std::size_t start = scheme_end + 3;
  const std::size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const std::string_view authority = url.substr(start, end - start);
  // The last '@': people paste passwords with an unescaped '@' in them, and a host has none.
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  // The first ':' ends the user name, so a password with colons in it is masked whole: "u:a:b@h"
  // becomes "u:***@h".
  const std::size_t colon = authority.find(':');
  // Nothing to mask: a user name alone, a colon that belongs to the port ("ann@host:8080", 8 > 3),
  // or an empty password ("ann:@host").
  if (colon == std::string_view::npos || colon > at || colon + 1 == at) return std::string(url);
  return std::string(url.substr(0, start + colon + 1)) + "***" +
         std::string(url.substr(start + at));
}

// Without an origin there is nothing to compare, hence false; an origin with no recorded URL
// counts as different. The comparison is of exact text, so a trailing ".git" on one side is a
// difference.
bool origin_differs(const SyncSettings& record, const std::optional<std::string>& origin_url) {
  return origin_url && origin_url != record.remote_url;
}

std::string sync_status_json(const SyncSettings& record,
                             const std::optional<std::string>& origin_url,
                             const AgentSyncState* agent) {
  // Starting from the record's own serialisation keeps this document in step with its members. The
  // URL is then overwritten with the masked one.
  Json sync = Json::parse(sync_record_json(record));
  sync["remote_url"] = optional_url(record.remote_url);
  Json out{{"schema", kJsonSchemaVersion}};
  out["sync"] = std::move(sync);
  out["origin_url"] = optional_url(origin_url);
  // Compares the unmasked URLs, so two that differ only in the password print alike and still give
  // true.
  out["origin_differs"] = origin_differs(record, origin_url);
  // With no agent asked for, the member is left out, not null. Its count is the sync state's own,
  // which also covers a branch never pushed, unlike the one in agent_json.
  if (agent) {
    out["agent"] = Json{{"id", agent->agent},
                        {"sync", agent_record_json(*agent)},
                        {"unpushed", optional_count(agent->unpushed)}};
  }
  return text(out);
}

std::string agents_json(const std::vector<AgentSummary>& agents) {
  // Made an array at once, since a default Json is null and an empty list must print as [].
  Json list = Json::array();
  for (const auto& agent : agents)
    list.push_back(agent_json(agent));
  return text(document("agents", std::move(list)));
}

std::string agent_status_json(const AgentSummary& agent) {
  return text(document("agent", agent_json(agent)));
}

std::string agent_log_json(std::string_view agent, const std::vector<StampedCommit>& commits) {
  Json list = Json::array();
  for (const auto& stamped : commits) {
    Json entry = commit_json(stamped.commit);
    entry["machine"] = optional_text(stamped.machine);
    entry["project"] = optional_text(stamped.project);
    // The branch named in the commit's own stamp, not the agent's a-<id> branch that holds the
    // commit.
    entry["branch"] = optional_text(stamped.branch);
    entry["head_sha"] = optional_text(stamped.head_sha);
    entry["head_subject"] = optional_text(stamped.head_subject);
    list.push_back(std::move(entry));
  }
  Json out{{"schema", kJsonSchemaVersion}, {"agent", std::string(agent)}};
  out["commits"] = std::move(list);
  return text(out);
}

// The branch name is derived from the id, as elsewhere in the library: agent "x1" has branch
// "a-x1".
std::string ensure_json(std::string_view agent, const std::filesystem::path& worktree) {
  return text(Json{{"schema", kJsonSchemaVersion},
                   {"agent", std::string(agent)},
                   {"branch", "a-" + std::string(agent)},
                   {"worktree", platform::path_to_utf8_lossy(worktree)}});
}

// The short id is the first 7 characters, or the whole id if it is shorter. commit_json instead
// passes on the abbreviation it is given, which git may make longer.
std::string commit_outcome_json(std::string_view agent, const CommitOutcome& outcome) {
  Json out{{"schema", kJsonSchemaVersion},
           {"agent", std::string(agent)},
           {"branch", outcome.branch},
           {"commit_id", outcome.commit_id},
           {"short_id", outcome.commit_id.substr(0, 7)},
           {"subject", outcome.subject}};
  out["sync"] = report_json(outcome.sync);
  return text(out);
}

std::string sync_report_json(std::string_view agent, const SyncReport& report) {
  Json out{{"schema", kJsonSchemaVersion}, {"agent", std::string(agent)}};
  out["sync"] = report_json(report);
  return text(out);
}

std::string pending_syncs_json(const std::vector<AgentSyncOutcome>& outcomes) {
  Json list = Json::array();
  for (const auto& outcome : outcomes) {
    // Exactly one of "sync" and "error" is null. A filled "sync" only means that a report exists;
    // its "succeeded" tells how the sync went. error() is read only when there is no report.
    list.push_back(Json{
        {"agent", outcome.agent},
        {"sync", outcome.report ? report_json(*outcome.report) : Json(nullptr)},
        {"error", outcome.report ? Json(nullptr) : error_object(outcome.report.error())},
    });
  }
  return text(document("agents", std::move(list)));
}

// Both the new URL and the previous one are masked; the previous one is null when the change
// carries none.
std::string sync_enable_json(std::string_view url, const OriginChange& change) {
  Json out{{"schema", kJsonSchemaVersion}, {"remote_url", redact_url_password(url)}};
  out["origin"] = Json{{"change", std::string(origin_kind_name(change.kind))},
                       {"previous_url", optional_url(change.previous_url)}};
  return text(out);
}

std::string error_json(ErrorCode code, std::string_view message) {
  Json out{{"schema", kJsonSchemaVersion}};
  out["error"] =
      Json{{"code", std::string(error_code_name(code))}, {"message", std::string(message)}};
  return text(out);
}

// The bare code and message at the top level, without the schema member and the "error" wrapper
// that error_json writes.
std::string tracked_error_json(const TrackedError& error) {
  return text(error_object(error));
}

}  // namespace orv
