#include "commands.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string_view>

#include "format.hpp"
#include "orv/git.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"

namespace orv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous next to the library's own limits: a person waits for these queries, and counting
// the commits of a long history is slower than the payload commands the library times.
constexpr std::chrono::nanoseconds kQueryLimit = 10s;

std::chrono::sys_seconds now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// A path as UTF-8 text, as the platform spells it. (path::string() goes through the ANSI code
// page on Windows.)
std::string text_of(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

int fail(std::ostream& err, std::string_view message) {
  // git's standard error arrives untrimmed inside GitFailed messages.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
    message.remove_suffix(1);
  }
  err << "orv-tracked: " << message << '\n';
  return kExitFailed;
}

// Changes the record under the settings lock, so that a host recording a sync outcome at the
// same moment neither loses this change nor has its own lost.
int update(Output io, const std::function<void(SyncSettings&)>& change) {
  if (auto saved = update_sync_settings(change); !saved) {
    return fail(io.err, TrackedError::io(saved.error()).message());
  }
  return kExitSuccess;
}

// Every worktree shares the seed's configuration, and the library never changes an origin that
// is already there: a new URL would otherwise go unused without anyone noticing.
void warn_if_origin_differs(Output io, const std::string& url) {
  const fs::path seed = tracked_dir() / "seed";
  std::error_code ignored;
  if (!fs::exists(seed, ignored)) return;
  auto origin = git_output_in(seed, {"config", "--get", "remote.origin.url"}, kQueryLimit);
  if (!origin || *origin == url) return;
  io.err << "orv-tracked: warning: the store's remote origin stays "
         << printable(redact_url_password(*origin))
         << " (an existing origin is never changed; to move it: git -C " << text_of(seed)
         << " remote set-url origin URL)\n";
}

struct AgentRow {
  std::vector<std::string> cells;
  std::optional<TrackedError> error;
};

// The number of commits on a-<id> that origin/a-<id> does not have; nothing when there is no
// origin/a-<id> (the branch was never pushed, or the remote-tracking branch was never fetched).
Result<std::optional<std::uint64_t>, TrackedError> unpushed_commits(const fs::path& worktree,
                                                                    const std::string& id) {
  const std::string w = text_of(worktree);
  const std::string tracking = "refs/remotes/origin/a-" + id;
  auto refs = run_git({"-C", w, "for-each-ref", "--format=%(refname)", tracking}, std::nullopt,
                      kQueryLimit);
  if (!refs) return unexpected(tracked_error_from_git(refs.error()));
  // The pattern also matches refs below it; only the exact name counts.
  std::istringstream lines(*refs);
  bool found = false;
  for (std::string line; std::getline(lines, line);)
    found = found || line == tracking;
  if (!found) return std::optional<std::uint64_t>();

  auto counted = run_git({"-C", w, "rev-list", "--count", tracking + "..refs/heads/a-" + id},
                         std::nullopt, kQueryLimit);
  if (!counted) return unexpected(tracked_error_from_git(counted.error()));
  std::uint64_t count = 0;
  const std::string& text = *counted;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end != text.data() + text.size()) {
    return unexpected(TrackedError::git_failed("unexpected output of git rev-list: " + text));
  }
  return std::optional<std::uint64_t>(count);
}

AgentRow describe_agent(const fs::path& worktree, const std::string& id) {
  AgentRow row;
  const std::string branch =
      git_output_in(worktree, {"symbolic-ref", "--quiet", "--short", "HEAD"}, kQueryLimit)
          .value_or("(detached)");
  std::string short_id = "-";
  std::string subject;
  if (auto last = git_output_in(worktree, {"log", "-1", "--format=%h %s"}, kQueryLimit)) {
    const std::size_t space = last->find(' ');
    short_id = last->substr(0, space);
    if (space != std::string::npos) subject = last->substr(space + 1);
  }
  std::string unpushed = "?";
  if (auto count = unpushed_commits(worktree, id)) {
    unpushed = unpushed_text(*count);
  } else {
    row.error = std::move(count).error();
  }
  // A subject can be as long as a person made it; the count after it should stay in view.
  row.cells = {id, printable(branch), short_id, shorten(printable(subject), 60), unpushed};
  return row;
}

}  // namespace

int run_home(Output io) {
  io.out << text_of(home_dir()) << '\n';
  return kExitSuccess;
}

int run_ensure(Output io, const std::string& agent) {
  auto worktree = ensure_worktree(agent);
  if (!worktree) return fail(io.err, worktree.error().message());
  io.out << text_of(*worktree) << '\n';
  return kExitSuccess;
}

int run_commit(Output io, const std::string& agent, const std::vector<std::string>& paths,
               const std::string& message) {
  const SyncSettings before = load_sync_settings();
  auto committed = commit_agent_payload(agent, paths, message);
  if (!committed) return fail(io.err, committed.error().message());
  // The commit stands whatever the sync did, but a person should hear that it did not reach
  // the remote. An unchanged record means no sync ran (or it changed nothing).
  const SyncSettings after = load_sync_settings();
  if (after != before) {
    for (const auto& problem : sync_problems(after, now())) {
      io.err << "orv-tracked: warning: " << problem << '\n';
    }
  }
  return kExitSuccess;
}

int run_sync_status(Output io, bool json) {
  const SyncSettings record = load_sync_settings();
  if (json) {
    io.out << sync_record_json(record) << '\n';
  } else {
    io.out << status_text(record, now());
  }
  return kExitSuccess;
}

int run_sync_enable(Output io, const std::string& url) {
  const int status = update(io, [&url](SyncSettings& record) {
    record.state = SyncState::Enabled;
    record.remote_url = url;
  });
  if (status != kExitSuccess) return status;
  warn_if_origin_differs(io, url);
  return kExitSuccess;
}

int run_sync_disable(Output io) {
  return update(io, [](SyncSettings& record) { record.state = SyncState::Declined; });
}

int run_sync_now(Output io, const std::string& agent) {
  auto worktree = ensure_worktree(agent);
  if (!worktree) return fail(io.err, worktree.error().message());
  if (auto refusal = gate_refusal(load_sync_settings(), now())) return fail(io.err, *refusal);
  // Under the agent's lock: a sync beside a host's commit could reset that commit away.
  if (auto synced = sync_agent_branch(agent); !synced) {
    return fail(io.err, synced.error().message());
  }
  const auto problems = sync_problems(load_sync_settings(), now());
  for (const auto& problem : problems)
    fail(io.err, problem);
  return problems.empty() ? kExitSuccess : kExitFailed;
}

int run_agents(Output io) {
  const fs::path agents = tracked_dir() / "agents";
  std::vector<std::string> ids;
  std::error_code error;
  for (fs::directory_iterator it(agents, error), end; !error && it != end; it.increment(error)) {
    std::string name = text_of(it->path().filename());
    std::error_code ignored;
    // Anything else in the directory (a stray file, a half-made or foreign directory) is not
    // an agent's worktree.
    if (!validate_agent_id(name) || !it->is_directory(ignored) ||
        !fs::exists(it->path() / ".git", ignored)) {
      continue;
    }
    ids.push_back(std::move(name));
  }
  if (error && error != std::errc::no_such_file_or_directory) {
    return fail(io.err, TrackedError::io(error).message());
  }
  std::sort(ids.begin(), ids.end());

  std::vector<std::vector<std::string>> rows;
  std::optional<TrackedError> first_error;
  for (const auto& id : ids) {
    AgentRow row = describe_agent(agents / id, id);
    if (row.error && !first_error) first_error = std::move(row.error);
    rows.push_back(std::move(row.cells));
  }
  io.out << aligned_columns(rows);
  if (first_error) return fail(io.err, first_error->message());
  return kExitSuccess;
}

}  // namespace orv::cli
