// The store's agents as a whole: which there are, each one's own sync state, and the sync of
// every agent that has something to send, for a runtime that starts again after an outage (its
// commits were made, their syncs held back or failed, and no further commit may come to carry
// them).
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/limits.hpp"
#include "common/sync/agent_record.hpp"
#include "orv/git.hpp"
#include "orv/home.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

// The commits of a-<id> that are the agent's own and not yet on the remote, in one git run.
// Those the remote-tracking branch has are left out; so is main, the seed commit every branch
// starts from: it is no agent's, and it is already on any remote that holds one of the
// store's branches. --ignore-missing lets one command line serve a branch never pushed (no
// origin/a-<id>), so no second run is needed to ask which case it is.
std::optional<std::uint64_t> count_unpushed(std::string_view id) {
  const std::string agent(id);
  auto counted = run_git({"-C", platform::path_to_utf8_lossy(tracked_dir() / "seed"), "rev-list",
                          "--count", "--ignore-missing", "refs/heads/a-" + agent, "--not",
                          "refs/remotes/origin/a-" + agent, "refs/heads/main"},
                         std::nullopt, limits::kLocal);
  if (!counted) return std::nullopt;
  std::uint64_t count = 0;
  const std::string& text = *counted;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return count;
}

// Whether a sync of the agent could send or mend anything. An agent whose count git could not
// give is synced all the same: its sync says what is wrong, where skipping it would hide it.
bool has_pending_sync(const AgentSyncState& state) {
  return !state.unpushed || *state.unpushed > 0 || state.consecutive_failures > 0 ||
         state.last_failure_ts || state.next_retry_after_ts;
}

// Whether the host cancelled its git runs during this sync (cancel_git_runs): every later run
// would fail at once, so the agents after it are not tried.
bool was_cancelled(const Result<SyncReport, TrackedError>& report) {
  if (!report) {
    return report.error().code() == ErrorCode::Cancelled;
  }
  for (const SyncStep* step : {&report->fetch, &report->rebase, &report->push}) {
    if (step->error && step->error->kind() == GitRunError::Kind::Cancelled) return true;
  }
  return false;
}

}  // namespace

bool agent_has_worktree(std::string_view id) {
  const fs::path worktree = agent_worktree_dir(id);
  std::error_code ignored;
  return fs::is_directory(worktree, ignored) && fs::exists(worktree / ".git", ignored);
}

Result<std::vector<std::string>, TrackedError> agent_ids() {
  const fs::path agents = tracked_dir() / "agents";
  std::vector<std::string> ids;
  std::error_code error;
  for (fs::directory_iterator it(agents, error), end; !error && it != end; it.increment(error)) {
    std::string name = platform::path_to_utf8_lossy(it->path().filename());
    // Anything else in the directory (the agents' locks and sync records, a stray file, a
    // half-made or foreign directory) is not an agent's worktree.
    if (validate_agent_id(name) && agent_has_worktree(name)) ids.push_back(std::move(name));
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    return unexpected(TrackedError::io(error));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<AgentSyncState, TrackedError> agent_sync_state(std::string_view id) {
  if (auto valid = validate_agent_id(id); !valid) return unexpected(std::move(valid).error());
  if (!agent_has_worktree(id)) {
    return unexpected(
        TrackedError::worktree_failed("agent " + std::string(id) + " has no worktree"));
  }
  // Read without the agent's lock: the record is replaced whole by a rename, so a reader sees
  // the old one or the new one, and a sync running meanwhile only makes it a moment old.
  const detail::AgentSyncRecord record = detail::load_agent_sync_record(id);
  AgentSyncState state;
  state.agent = std::string(id);
  state.last_success_ts = record.last_success_ts;
  state.consecutive_failures = record.consecutive_failures;
  state.last_failure_ts = record.last_failure_ts;
  state.last_failure_reason = record.last_failure_reason;
  state.next_retry_after_ts = record.next_retry_after_ts;
  state.unpushed = count_unpushed(id);
  return state;
}

Result<std::vector<AgentSyncOutcome>, TrackedError> sync_pending_agents(
    const SyncOptions& options) {
  auto ids = agent_ids();
  if (!ids) return unexpected(std::move(ids).error());
  std::vector<AgentSyncOutcome> outcomes;
  SyncOptions next = options;
  for (const auto& id : *ids) {
    auto state = agent_sync_state(id);
    // Gone since the listing (removed by hand): nothing of it is left to sync.
    if (!state || !has_pending_sync(*state)) continue;
    auto report = sync_agent_branch(id, next);
    // Once the remote as a whole has failed, forcing the other agents through would only meet
    // the same failure once per agent (up to a minute each against a remote that hangs): the
    // back-off that failure set now holds them back like any other.
    if (report && report->failure_scope == FailureScope::Remote) next.ignore_backoff = false;
    const bool cancelled = was_cancelled(report);
    outcomes.push_back({id, std::move(report)});
    if (cancelled) break;
  }
  return outcomes;
}

}  // namespace orv
