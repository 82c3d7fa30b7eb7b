// The read calls of orv/status.hpp: a dashboard's view of the store, from a few local git
// queries per agent.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <string_view>
#include <system_error>

#include "common/status/quiet_error.hpp"
#include "orv/git.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/status.hpp"
#include "platform/fs.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous next to the limits of the payload calls: a person waits for these queries, and
// counting the commits of a long history is slower than a commit.
constexpr std::chrono::nanoseconds kQueryLimit = 10s;

// The fields of one commit, in the order of kCommitFormat; the subject last, since it is the
// only one that can end in anything git would trim.
constexpr std::string_view kCommitFormat = "%H%x00%h%x00%ct%x00%s";
constexpr std::size_t kCommitFields = 4;

std::string path_text(const fs::path& path) {
  return platform::path_to_utf8_lossy(path);
}

TrackedError query_error(const GitRunError& error) {
  return detail::quiet_tracked_error(error);
}

// Each trailer's value alone; should a commit carry a key twice, the values are one a line.
std::string trailer_field(std::string_view key) {
  return "%(trailers:key=" + std::string(key) + ",valueonly,separator=%x0A)";
}

// Split at every NUL: git log -z ends each commit with one, and the formats above separate
// their fields with one, so that no text a commit holds (a subject, a trailer) can shift them.
std::vector<std::string_view> nul_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  if (text.empty()) return fields;
  // The last commit's terminator.
  if (text.back() == '\0') text.remove_suffix(1);
  std::size_t begin = 0;
  for (;;) {
    const std::size_t end = text.find('\0', begin);
    fields.push_back(text.substr(begin, end == std::string_view::npos ? end : end - begin));
    if (end == std::string_view::npos) return fields;
    begin = end + 1;
  }
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

Result<CommitSummary, TrackedError> commit_summary(std::string_view id, std::string_view short_id,
                                                   std::string_view seconds_text,
                                                   std::string_view subject) {
  const auto seconds = parse_number<std::int64_t>(seconds_text);
  if (!seconds) {
    return unexpected(TrackedError::git_failed("unexpected commit date from git log: " +
                                               std::string(seconds_text)));
  }
  return CommitSummary{std::string(id), std::string(short_id),
                       format_timestamp(std::chrono::sys_seconds(std::chrono::seconds(*seconds))),
                       std::string(subject)};
}

std::optional<std::string> stamp_value(std::string_view field) {
  field = field.substr(0, field.find('\n'));
  if (field.empty()) return std::nullopt;
  return std::string(field);
}

Result<std::string, TrackedError> git_in(const fs::path& dir, std::vector<std::string> args) {
  args.insert(args.begin(), {"-C", path_text(dir)});
  auto output = run_git(args, std::nullopt, kQueryLimit);
  if (!output) return unexpected(query_error(output.error()));
  return std::move(*output);
}

// Whether the agent's branch has a remote-tracking branch origin/a-<id>, that is, whether it was
// ever pushed (or fetched).
Result<bool, TrackedError> has_tracking_branch(const fs::path& worktree, std::string_view id) {
  const std::string tracking = "refs/remotes/origin/a-" + std::string(id);
  auto refs = git_in(worktree, {"for-each-ref", "--format=%(refname)", tracking});
  if (!refs) return unexpected(std::move(refs).error());
  // The pattern also matches refs below it; only the exact name counts.
  std::string_view rest = *refs;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    if (rest.substr(0, end) == tracking) return true;
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return false;
}

// The id is checked before it reaches a path or a ref name.
Result<void, TrackedError> require_worktree(std::string_view id) {
  if (auto valid = validate_agent_id(id); !valid) return unexpected(std::move(valid).error());
  if (!agent_has_worktree(id)) {
    return unexpected(
        TrackedError::worktree_failed("agent " + std::string(id) + " has no worktree"));
  }
  return {};
}

}  // namespace

Result<AgentSummary, TrackedError> agent_status(std::string_view id) {
  if (auto present = require_worktree(id); !present) {
    return unexpected(std::move(present).error());
  }
  AgentSummary agent;
  agent.id = std::string(id);
  agent.worktree = agent_worktree_dir(id);

  // A detached HEAD (a rebase that stopped) fails with status 1: no branch, no error.
  auto branch =
      run_git({"-C", path_text(agent.worktree), "symbolic-ref", "--quiet", "--short", "HEAD"},
              std::nullopt, kQueryLimit);
  if (branch) {
    agent.branch = std::move(*branch);
  } else if (branch.error().kind() != GitRunError::Kind::NonZeroExit) {
    return unexpected(query_error(branch.error()));
  }

  auto last = run_git({"-C", path_text(agent.worktree), "log", "-1", "-z",
                       "--format=" + std::string(kCommitFormat), "HEAD", "--"},
                      std::nullopt, kQueryLimit);
  if (last) {
    const auto fields = nul_fields(*last);
    if (fields.size() < kCommitFields) {
      return unexpected(TrackedError::git_failed("unexpected output of git log: " + *last));
    }
    auto summary = commit_summary(fields[0], fields[1], fields[2], fields[3]);
    if (!summary) return unexpected(std::move(summary).error());
    agent.last_commit = std::move(*summary);
  } else if (last.error().kind() != GitRunError::Kind::NonZeroExit) {
    // A HEAD without commits fails too; that is no error.
    return unexpected(query_error(last.error()));
  }

  auto state = agent_sync_state(id);
  if (!state) return unexpected(std::move(state).error());
  agent.sync = std::move(*state);
  // The sync state counts a branch never pushed as well; here that is told apart (nothing).
  auto tracked = has_tracking_branch(agent.worktree, id);
  if (!tracked) return unexpected(std::move(tracked).error());
  if (*tracked) {
    if (!agent.sync.unpushed) {
      return unexpected(TrackedError::git_failed("git cannot count the commits of a-" + agent.id +
                                                 " that origin/a-" + agent.id + " lacks"));
    }
    agent.unpushed = agent.sync.unpushed;
  }
  return agent;
}

Result<std::vector<AgentSummary>, TrackedError> list_agents() {
  auto ids = agent_ids();
  if (!ids) return unexpected(std::move(ids).error());
  std::vector<AgentSummary> agents;
  agents.reserve(ids->size());
  for (const auto& id : *ids) {
    auto agent = agent_status(id);
    if (!agent) return unexpected(std::move(agent).error());
    agents.push_back(std::move(*agent));
  }
  return agents;
}

Result<std::vector<StampedCommit>, TrackedError> agent_log(std::string_view id,
                                                           std::optional<std::uint64_t> max_count) {
  if (auto present = require_worktree(id); !present) {
    return unexpected(std::move(present).error());
  }
  // The stamp before the subject: see kCommitFormat.
  const std::string format = "%H%x00%h%x00%ct%x00" + trailer_field("Machine") + "%x00" +
                             trailer_field("Project") + "%x00" + trailer_field("Branch") + "%x00" +
                             trailer_field("Head-SHA") + "%x00" + trailer_field("Head-Subject") +
                             "%x00%s";
  constexpr std::size_t kFields = 9;
  std::vector<std::string> args = {"log", "-z", "--format=" + format};
  if (max_count) args.push_back("--max-count=" + std::to_string(*max_count));
  args.push_back("refs/heads/a-" + std::string(id));
  args.push_back("--");
  auto output = git_in(agent_worktree_dir(id), args);
  if (!output) return unexpected(std::move(output).error());

  const auto fields = nul_fields(*output);
  if (fields.size() % kFields != 0) {
    return unexpected(TrackedError::git_failed("unexpected output of git log"));
  }
  std::vector<StampedCommit> commits;
  commits.reserve(fields.size() / kFields);
  for (std::size_t at = 0; at < fields.size(); at += kFields) {
    auto summary = commit_summary(fields[at], fields[at + 1], fields[at + 2], fields[at + 8]);
    if (!summary) return unexpected(std::move(summary).error());
    commits.push_back({std::move(*summary), stamp_value(fields[at + 3]),
                       stamp_value(fields[at + 4]), stamp_value(fields[at + 5]),
                       stamp_value(fields[at + 6]), stamp_value(fields[at + 7])});
  }
  return commits;
}

std::optional<std::string> store_origin_url() {
  const fs::path seed = tracked_dir() / "seed";
  std::error_code ignored;
  if (!fs::is_directory(seed, ignored)) return std::nullopt;
  return git_output_in(seed, {"config", "--get", "remote.origin.url"}, kQueryLimit);
}

}  // namespace orv
