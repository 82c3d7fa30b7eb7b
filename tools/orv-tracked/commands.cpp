#include "commands.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "format.hpp"
#include "json_output.hpp"
#include "orv/git.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "store.hpp"
#include "system.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;

std::chrono::sys_seconds now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

int fail(std::ostream& err, std::string_view message) {
  // git's standard error arrives untrimmed inside GitFailed messages.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  err << "orv-tracked: " << message << '\n';
  return kExitFailed;
}

// A write command's failure: under --json also a document on standard output that names the
// failure's code, so that a runtime need not read the line on standard error.
int fail_with(Output io, bool json, ErrorCode code, std::string_view message) {
  if (json) io.out << error_json(code, std::string(message)) << '\n';
  return fail(io.err, message);
}

int fail_with(Output io, bool json, const TrackedError& error) {
  return fail_with(io, json, error.code(), error.message());
}

// The library's message for GitUnavailable speaks of commits that go unversioned; a query that
// cannot run git just cannot answer.
std::string query_failure(const TrackedError& error) {
  if (error.kind() == TrackedError::Kind::GitUnavailable) {
    return "cannot run git: it is not installed, or not on the search path (PATH)";
  }
  return error.message();
}

// Changes the record under the settings lock, so that a host recording a sync outcome at the
// same moment neither loses this change nor has its own lost.
int update(Output io, const std::function<void(SyncSettings&)>& change, bool json = false) {
  if (auto saved = update_sync_settings(change); !saved) {
    // The system's words alone ("Access denied") would not say which file.
    return fail_with(io, json, ErrorCode::Io,
                     "cannot save " + path_text(home_dir() / "settings.json") + ": " +
                         TrackedError::io(saved.error()).message());
  }
  return kExitSuccess;
}

// The name a committed path goes by in the default subject: relative to the worktree when it
// lies inside it, as given otherwise.
std::string path_name(const std::string& path, const fs::path& worktree) {
  const fs::path given = path_from_text(path);
  if (!given.is_absolute()) return path;
  const fs::path relative = given.lexically_normal().lexically_relative(worktree);
  if (relative.empty() || *relative.begin() == "..") return path;
  // With forward slashes, as git names the file.
  std::string name;
  for (const fs::path& part : relative) {
    if (!name.empty()) name += '/';
    name += path_text(part);
  }
  return name;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The password of a URL is stored in clear in settings.json, and in the seed's configuration
// once origin points at it: say so when either file lets other users read it.
void warn_about_password(Output io, const std::string& url) {
  if (redact_url_password(url) == url) return;
  std::vector<std::string> exposed;
  for (const fs::path& file : {home_dir() / "settings.json", seed_dir() / "config"}) {
    if (readable_by_others(file)) exposed.push_back(path_text(file));
  }
  if (exposed.empty()) return;
  std::string files = exposed.front();
  if (exposed.size() > 1) files += " and " + exposed.back();
  io.err << "orv-tracked: warning: the URL's password is stored in clear in " << files
         << ", which other users can read; give the URL without the password and let a "
            "credential helper keep it (git help credentials)\n";
}

// The agent's own back-off when the sync's failure went to its record (read only then: the
// read counts the agent's commits too); nothing otherwise, or when it cannot be read.
std::optional<std::string> back_off_after(const std::string& agent, const SyncReport& report) {
  if (report.failure_scope != FailureScope::Branch) return std::nullopt;
  auto state = agent_sync_state(agent);
  return state ? state->next_retry_after_ts : std::nullopt;
}

// Why the store-wide record stops a sync now, with the way past a back-off.
std::optional<std::string> refusal_before_sync(SyncSettings gate, bool force,
                                               const std::string& hint) {
  // --force passes a back-off, never the state: "failing" and "declined" still stop it.
  if (force) gate.next_retry_after_ts.reset();
  auto refusal = gate_refusal(gate, now());
  if (refusal && sync_gate(gate, format_timestamp(now())) == SyncGate::BackingOff) {
    *refusal += hint;
  }
  return refusal;
}

}  // namespace

int run_home(Output io) {
  io.out << path_text(home_dir()) << '\n';
  return kExitSuccess;
}

int run_ensure(Output io, const std::string& agent, bool json) {
  auto worktree = ensure_worktree(agent);
  if (!worktree) return fail_with(io, json, worktree.error());
  io.out << (json ? ensure_json(agent, *worktree) : path_text(*worktree)) << '\n';
  return kExitSuccess;
}

int run_commit(Output io, const CommitRequest& request) {
  if (request.from_stdin && request.paths.size() != 1) {
    fail(io.err, "--stdin takes exactly one PATH, the file it writes");
    return kExitUsage;
  }
  const bool json = request.json;
  std::string message = request.message;
  // Without a message git would show the stamp's first trailer as the commit's subject.
  if (blank(message) && validate_agent_id(request.agent)) {
    const fs::path worktree = agent_worktree_dir(request.agent);
    std::vector<std::string> names;
    for (const auto& path : request.paths)
      names.push_back(path_name(path, worktree));
    message = default_commit_subject(names);
  }
  CommitOptions options;
  options.project_dir = path_from_text(request.project);

  Result<CommitOutcome, TrackedError> made = unexpected(TrackedError::git_unavailable());
  if (request.from_stdin) {
    std::string bytes = read_standard_input();
    made = commit_agent_files(request.agent, {{request.paths.front(), std::move(bytes)}}, message,
                              options);
  } else {
    made = commit_agent_payload(request.agent, request.paths, message, options);
  }
  if (!made) return fail_with(io, json, made.error());
  if (json) {
    io.out << commit_json(request.agent, *made) << '\n';
  } else if (!request.quiet) {
    io.out << '[' << made->branch << ' ' << made->commit_id.substr(0, 7) << "] "
           << printable(made->subject) << '\n';
  }
  // The commit stands whatever the sync did, but a person (or the runtime reading standard
  // error) should hear, in one line, that it did not reach the remote and why.
  const SyncReport& report = made->sync;
  if (!report.succeeded()) {
    const auto note = unpushed_commit_note(request.agent, report, load_sync_settings(),
                                           back_off_after(request.agent, report), now());
    if (note) io.err << "orv-tracked: " << *note << '\n';
  }
  for (const auto& note : sync_report_notes(report))
    io.err << "orv-tracked: " << note << '\n';
  return kExitSuccess;
}

int run_sync_status(Output io, bool json, const std::optional<std::string>& agent) {
  std::optional<AgentSyncState> state;
  if (agent) {
    if (auto valid = validate_agent_id(*agent); !valid) {
      return fail(io.err, valid.error().message());
    }
    if (!agent_has_worktree(*agent)) {
      return fail(io.err, "agent " + *agent + " has no worktree (orv-tracked ensure " + *agent +
                              " makes one)");
    }
    auto read = agent_sync_state(*agent);
    if (!read) return fail(io.err, query_failure(read.error()));
    state = std::move(*read);
  }
  const SyncSettings record = load_sync_settings();
  const std::optional<std::string> origin = store_origin_url();
  if (json) {
    io.out << (state ? sync_status_json(record, origin, *state) : sync_status_json(record, origin))
           << '\n';
  } else {
    io.out << status_text(record, origin, now());
    if (state) io.out << '\n' << agent_status_text(*state, now());
  }
  return kExitSuccess;
}

int run_sync_enable(Output io, const std::string& url, bool json) {
  const int status = update(
      io,
      [&url](SyncSettings& record) {
        record.state = SyncState::Enabled;
        record.remote_url = url;
      },
      json);
  if (status != kExitSuccess) return status;

  // Every worktree shares the seed's configuration, and the library never changes an origin
  // that is already there: without this a new URL would be stored and never used.
  auto changed = point_origin_at(url);
  if (!changed) {
    return fail_with(io, json, changed.error().code(),
                     "sync is enabled, but the store's origin could not be changed: " +
                         query_failure(changed.error()) + " (to move it: git -C " +
                         path_text(seed_dir()) + " remote set-url -- origin URL)");
  }
  if (json) {
    io.out << sync_enable_json(url, *changed) << '\n';
    warn_about_password(io, url);
    return kExitSuccess;
  }
  const std::string shown = printable(redact_url_password(url));
  switch (changed->kind) {
    case OriginChange::Kind::Moved:
      io.out << "origin now points at " << shown << " (was "
             << printable(redact_url_password(changed->previous_url.value_or(""))) << ")\n";
      break;
    case OriginChange::Kind::Added:
      io.out << "origin set to " << shown << '\n';
      break;
    case OriginChange::Kind::Unchanged:
    case OriginChange::Kind::NoStore:
      break;
  }
  warn_about_password(io, url);
  return kExitSuccess;
}

int run_sync_disable(Output io) {
  return update(io, [](SyncSettings& record) { record.state = SyncState::Declined; });
}

int run_sync_now(Output io, const std::string& agent, bool force, bool json) {
  auto worktree = ensure_worktree(agent);
  if (!worktree) return fail_with(io, json, worktree.error());
  const SyncSettings before = load_sync_settings();
  if (auto refusal = refusal_before_sync(before, force, force_hint(agent))) {
    if (json) {
      // The sync did not run: the document says which gate stopped it.
      SyncReport stopped;
      stopped.gate = sync_gate(before, format_timestamp(now()));
      if (stopped.gate == SyncGate::BackingOff) stopped.retry_after = before.next_retry_after_ts;
      io.out << sync_now_json(agent, stopped) << '\n';
    }
    return fail(io.err, *refusal);
  }
  // Under the agent's lock: a sync beside a host's commit could reset that commit away.
  auto synced = sync_agent_branch(agent, SyncOptions{.ignore_backoff = force});
  if (!synced) return fail_with(io, json, synced.error());
  if (json) io.out << sync_now_json(agent, *synced) << '\n';
  const SyncSettings record = load_sync_settings();
  // The agent's own back-off, or a record changed by another process since the check above.
  if (auto refusal = sync_refusal(*synced, record, now())) {
    if (stopped_by_back_off(synced->gate)) *refusal += force_hint(agent);
    return fail(io.err, *refusal);
  }
  for (const auto& message :
       sync_failure_messages(*synced, record, back_off_after(agent, *synced), now())) {
    fail(io.err, message);
  }
  for (const auto& note : sync_report_notes(*synced))
    io.err << "orv-tracked: " << note << '\n';
  return synced->succeeded() ? kExitSuccess : kExitFailed;
}

int run_sync_now_all(Output io, bool force) {
  if (auto refusal =
          refusal_before_sync(load_sync_settings(), force, force_hint("", /*all=*/true))) {
    return fail(io.err, *refusal);
  }
  auto outcomes = sync_pending_agents(SyncOptions{.ignore_backoff = force});
  if (!outcomes) return fail(io.err, outcomes.error().message());
  const SyncSettings record = load_sync_settings();
  bool all_reached = true;
  for (const auto& outcome : *outcomes) {
    std::optional<std::string> agent_retry;
    if (outcome.report) agent_retry = back_off_after(outcome.agent, *outcome.report);
    io.out << pending_sync_line(outcome, record, agent_retry, now()) << '\n';
    all_reached = all_reached && outcome.report && outcome.report->succeeded();
  }
  return all_reached ? kExitSuccess : kExitFailed;
}

int run_agents(Output io, bool json, bool for_terminal) {
  auto ids = agent_ids();
  if (!ids) return fail(io.err, ids.error().message());
  // Every row is read before anything is printed: a failure leaves no partial table behind.
  std::vector<AgentSummary> agents;
  for (const auto& id : *ids) {
    auto agent = agent_status(id);
    if (!agent && agent.error().kind() == TrackedError::Kind::GitUnavailable) {
      return fail(io.err, query_failure(agent.error()));  // no agent's fault
    }
    if (!agent) return fail(io.err, "agent " + id + ": " + query_failure(agent.error()));
    agents.push_back(std::move(*agent));
  }
  if (json) {
    io.out << agents_json(agents) << '\n';
  } else {
    io.out << agents_table(agents, for_terminal, now());
  }
  return kExitSuccess;
}

int run_log(Output io, const std::string& agent, std::optional<std::uint64_t> max_count,
            bool json) {
  if (auto valid = validate_agent_id(agent); !valid) return fail(io.err, valid.error().message());
  if (!agent_has_worktree(agent)) {
    return fail(io.err,
                "agent " + agent + " has no worktree (orv-tracked ensure " + agent + " makes one)");
  }
  auto commits = agent_log(agent, max_count);
  if (!commits) return fail(io.err, query_failure(commits.error()));
  if (json) {
    io.out << log_json(agent, *commits) << '\n';
  } else {
    io.out << log_text(*commits);
  }
  return kExitSuccess;
}

}  // namespace orv::cli
