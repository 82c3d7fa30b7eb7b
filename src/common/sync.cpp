// Remote sync: origin wiring, the post-commit sync and its failure accounting.
#include <array>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "common/git/child_env.hpp"
#include "common/limits.hpp"
#include "common/settings_internal.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

// The words with which remotes (git hosts, HTTP servers) say the repository does not exist.
constexpr std::array<std::string_view, 4> kRemoteNotFound = {
    "Repository not found", "remote: Repository", "HTTP 404", "404 Not Found"};

bool says_remote_not_found(const GitRunError& error) {
  if (error.kind() != GitRunError::Kind::NonZeroExit) return false;
  for (auto pattern : kRemoteNotFound) {
    if (error.stderr_text().find(pattern) != std::string::npos) return true;
  }
  return false;
}

std::string failure_reason(const GitRunError& error) {
  switch (error.kind()) {
    case GitRunError::Kind::SpawnFailed:
      return "spawn-failed";
    case GitRunError::Kind::TimedOut:
      return "timeout";
    case GitRunError::Kind::NonZeroExit:
      return "nonzero: " + std::string(text::trim(error.stderr_text()));
    case GitRunError::Kind::Io:
      return "io: " + error.io_error().message();
    case GitRunError::Kind::Cancelled:
      return "cancelled";  // not recorded (see record_sync_outcome)
  }
  return "unknown";
}

// Adds one git setting to a child's environment (GIT_CONFIG_COUNT and its numbered pairs),
// after the settings the user may already pass that way.
void add_config_env(std::vector<std::pair<std::string, std::string>>& env, std::string key,
                    std::string value) {
  std::uint64_t count = 0;
  if (auto given = platform::get_env("GIT_CONFIG_COUNT"); given && !given->empty()) {
    const char* end = given->data() + given->size();
    auto parsed = std::from_chars(given->data(), end, count);
    // git refuses such a count itself, and says why.
    if (parsed.ec != std::errc() || parsed.ptr != end) return;
  }
  env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(count), std::move(key));
  env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(count), std::move(value));
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(count + 1));
}

bool has_rebase_state(const std::filesystem::path& git_dir) {
  return platform::exists(git_dir / "rebase-merge") || platform::exists(git_dir / "rebase-apply");
}

}  // namespace

void wire_origin(const std::filesystem::path& worktree) {
  const SyncSettings settings = load_sync_settings();
  if (settings.state != SyncState::Enabled || !settings.remote_url) return;

  const std::string w = platform::path_to_utf8_lossy(worktree);
  if (auto remotes = run_git({"-C", w, "remote"}, std::nullopt, limits::kRemoteConfig)) {
    std::istringstream lines(*remotes);
    for (std::string line; std::getline(lines, line, '\n');) {
      if (text::trim(line) == "origin") return;
    }
  }
  // An existing origin is never changed, whatever it points at. The URL comes from a file: after
  // "--" one that begins with "-" is a value, not an option.
  (void)run_git({"-C", w, "remote", "add", "--", "origin", *settings.remote_url}, std::nullopt,
                limits::kRemoteConfig);
}

SyncGate sync_gate(const SyncSettings& record, std::string_view now) {
  if (record.state != SyncState::Enabled) return SyncGate::NotEnabled;
  // Compared as text: the timestamp form has a fixed width, so text order is time order.
  if (record.next_retry_after_ts && now < std::string_view(*record.next_retry_after_ts)) {
    return SyncGate::BackingOff;
  }
  return SyncGate::Run;
}

void sync_after_commit(std::string_view branch, const std::filesystem::path& worktree) {
  if (sync_gate(load_sync_settings(), now_timestamp()) != SyncGate::Run) return;
  (void)rebase_onto_origin(branch, worktree);
  // Pushed whatever the rebase did: a branch the remote does not have yet fails to fetch.
  (void)push_to_origin(branch, worktree);
}

Result<std::string, GitRunError> rebase_onto_origin(std::string_view branch,
                                                    const std::filesystem::path& worktree) {
  const std::string w = platform::path_to_utf8_lossy(worktree);
  const std::string b(branch);
  (void)recover_interrupted_rebase(worktree);
  // Set aside uncommitted work so that the rebase can run; it stays in the stash list.
  (void)run_git({"-C", w, "stash", "--include-untracked"}, std::nullopt, limits::network());

  auto fetched = run_git({"-C", w, "fetch", "origin", b}, std::nullopt, limits::network());
  if (!fetched) return fetched;  // not recorded: the first sync to an empty remote fails here

  // Replaying commits needs a committer. A machine without a git identity would fail every
  // rebase that has something to replay (and leave it interrupted), so the replayed payload
  // commits keep the fixed identity they were made with.
  std::vector<std::pair<std::string, std::string>> env = {
      {"GIT_COMMITTER_NAME", std::string(kCommitterName)},
      {"GIT_COMMITTER_EMAIL", std::string(kCommitterEmail)}};
  // The replayed messages stay as they were: a user's commit.cleanup=strip would drop every
  // line that begins with "#". (rebase has no option for it.)
  add_config_env(env, "commit.cleanup", "verbatim");
  // Like the payload commits, the replayed ones are never signed: a user's commit.gpgSign=true
  // would otherwise stop the rebase halfway (or wait for a passphrase).
  auto rebased =
      detail::run_git_with_env({"-C", w, "rebase", "-X", "theirs", "--no-gpg-sign", "origin/" + b},
                               std::nullopt, limits::network(), std::move(env));
  record_sync_outcome(rebased);
  // A rebase that stopped (on a conflict "-X theirs" cannot settle, such as a file changed here
  // and deleted there, or at its time limit) is not left for the next payload commit. The
  // worktree holds nothing uncommitted now, so the abort loses nothing.
  if (!rebased) (void)recover_interrupted_rebase(worktree);
  return rebased;
}

Result<std::string, GitRunError> push_to_origin(std::string_view branch,
                                                const std::filesystem::path& worktree) {
  auto pushed =
      run_git({"-C", platform::path_to_utf8_lossy(worktree), "push", "origin", std::string(branch)},
              std::nullopt, limits::network());
  record_sync_outcome(pushed);
  return pushed;
}

bool recover_interrupted_rebase(const std::filesystem::path& worktree) {
  // A main checkout keeps its rebase state in .git itself; a worktree in the directory its .git
  // file names. Both probes run.
  const bool in_dot_git = has_rebase_state(worktree / ".git");
  const bool in_gitdir = gitdir_rebase_in_progress(worktree);
  if (!in_dot_git && !in_gitdir) return false;

  (void)run_git({"-C", platform::path_to_utf8_lossy(worktree), "rebase", "--abort"}, std::nullopt,
                limits::kRemoteConfig);
  (void)update_sync_settings([](SyncSettings& settings) {
    settings.recovered_aborts = detail::saturating_increment(settings.recovered_aborts);
  });
  return true;
}

bool gitdir_rebase_in_progress(const std::filesystem::path& worktree) {
  const std::filesystem::path dot_git = worktree / ".git";
  auto meta = platform::metadata(dot_git);
  if (!meta || meta->kind != platform::FileKind::kRegular) return false;
  std::ifstream in(dot_git, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line, '\n')) {
    const std::string decoded = text::decode_lossy(line);
    const std::string_view trimmed = text::trim(decoded);
    constexpr std::string_view kPrefix = "gitdir:";
    if (trimmed.substr(0, kPrefix.size()) != kPrefix) continue;
    std::filesystem::path git_dir =
        platform::path_from_utf8(text::trim(trimmed.substr(kPrefix.size())));
    // git resolves a relative gitdir against the directory holding the .git file.
    if (git_dir.is_relative()) git_dir = worktree / git_dir;
    if (has_rebase_state(git_dir)) return true;
  }
  return false;
}

namespace {

// One sync command's outcome, applied to the record.
void apply_sync_outcome(SyncSettings& settings, const Result<std::string, GitRunError>& outcome) {
  const std::string now = now_timestamp();
  if (outcome) {
    settings.consecutive_failures = 0;
    settings.last_failure_ts.reset();
    settings.last_failure_reason.reset();
    settings.next_retry_after_ts.reset();
  } else if (says_remote_not_found(outcome.error())) {
    // Retrying cannot help: stop syncing until someone enables it again.
    settings.state = SyncState::Failing;
    settings.last_failure_reason = "remote-404";
    settings.last_failure_ts = now;
  } else {
    settings.consecutive_failures = detail::saturating_increment(settings.consecutive_failures);
    settings.last_failure_ts = now;
    settings.last_failure_reason = failure_reason(outcome.error());
    settings.next_retry_after_ts =
        add_seconds(now, backoff_seconds(settings.consecutive_failures)).value_or(now);
  }
}

}  // namespace

void record_sync_outcome(const Result<std::string, GitRunError>& outcome) {
  // A cancelled run (a user's Ctrl-C) says nothing about the remote: no failure, no back-off.
  if (!outcome && outcome.error().kind() == GitRunError::Kind::Cancelled) return;
  // Under the settings lock: hosts recording at the same moment would otherwise overwrite each
  // other's counts, or a state another process has just set.
  (void)update_sync_settings(
      [&outcome](SyncSettings& settings) { apply_sync_outcome(settings, outcome); });
}

std::int64_t backoff_seconds(std::uint32_t consecutive_failures) noexcept {
  switch (consecutive_failures) {
    case 0:
    case 1:
      return 60;
    case 2:
      return 300;
    case 3:
      return 900;
    case 4:
      return 3600;
    case 5:
      return 21600;
    default:
      return 86400;
  }
}

}  // namespace orv
