// Payload commits: stage the named files in an agent's worktree and commit them with the fixed
// identity and a stamped message, then sync the branch.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/git/child_env.hpp"
#include "common/limits.hpp"
#include "common/settings_internal.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"

namespace orv {
namespace {

// A rebase that a crash interrupted leaves HEAD detached (and maybe the index unmerged): a
// payload committed there would be dropped by the sync's abort, or would not commit at all.
// The worktree may already hold the payload, so it is left alone: the rebase state is dropped,
// HEAD goes back to the branch and the index to the branch's tree. What the rebase had changed
// in the worktree stays as uncommitted changes, which the sync's stash sets aside.
void leave_interrupted_rebase(const std::filesystem::path& worktree, const std::string& branch) {
  if (!gitdir_rebase_in_progress(worktree)) return;
  const std::string w = platform::path_to_utf8_lossy(worktree);
  (void)run_git({"-C", w, "rebase", "--quit"}, std::nullopt, limits::kRemoteConfig);
  (void)run_git({"-C", w, "symbolic-ref", "HEAD", "refs/heads/" + branch}, std::nullopt,
                limits::kLocal);
  (void)run_git({"-C", w, "reset", "-q"}, std::nullopt, limits::kLocal);
  (void)update_sync_settings([](SyncSettings& settings) {
    settings.recovered_aborts = detail::saturating_increment(settings.recovered_aborts);
  });
}

// <tracked>/agents/<id>.lock, beside the agent's worktree rather than in any git directory: git
// never touches it (nor mistakes it for one of its own locks), and no agent's worktree can bear
// its name, since ids hold no '.'.
std::filesystem::path agent_lock_path(std::string_view id) {
  std::filesystem::path path = agent_worktree_dir(id);
  path += ".lock";
  return path;
}

// Takes the agent's lock. Hosts of one agent share its worktree and its branch, so a commit and
// the sync after it hold the lock throughout: a commit landing during another host's stash or
// rebase would be reset away, and two commits at once would share the index and COMMIT_EDITMSG.
// GitFailed when another process holds it past the wait. No lock and no error when the lock file
// cannot be opened at all: going ahead is then as safe as it was before there were locks.
Result<std::optional<platform::FileLock>, TrackedError> lock_agent(std::string_view id) {
  auto lock = platform::FileLock::acquire(
      agent_lock_path(id), platform::FileLock::Clock::now() + limits::kAgentLockWait);
  if (lock) return std::optional<platform::FileLock>(std::move(*lock));
  if (lock.error() == std::errc::timed_out) {
    return unexpected(
        TrackedError::git_failed("another process is committing for agent " + std::string(id)));
  }
  return std::optional<platform::FileLock>();
}

}  // namespace

Result<void, TrackedError> commit_worktree_paths(const std::filesystem::path& worktree,
                                                 const std::vector<std::string>& paths,
                                                 std::string_view message, bool omit_project,
                                                 std::chrono::nanoseconds limit) {
  const std::string w = platform::path_to_utf8_lossy(worktree);
  for (const auto& path : paths) {
    // Paths come from the caller: after "--" a path such as "-A" is a path, not an option, and
    // with literal pathspecs one such as ":!x" or "*" names that one file, not others as well.
    auto added = detail::run_git_with_env({"-C", w, "add", "--", path}, std::nullopt, limit,
                                          {{"GIT_LITERAL_PATHSPECS", "1"}});
    if (!added) return unexpected(tracked_error_from_git(added.error()));
  }

  std::string stored(message);
  stored += "\n\n";
  stored += commit_trailers(collect_stamp_context(), omit_project);

  auto committed = run_git({"-C", w, "-c", "user.name=" + std::string(kCommitterName), "-c",
                            "user.email=" + std::string(kCommitterEmail),
                            // A user's commit.gpgSign=true would make every commit wait for a
                            // passphrase until its time limit.
                            "-c", "commit.gpgSign=false", "commit", "--allow-empty-message",
                            // git's own choice for -m, whatever the user's commit.cleanup: a
                            // line such as "#42 done" stays in the message.
                            "--cleanup=whitespace", "-m", stored},
                           std::nullopt, limit);
  if (!committed) return unexpected(tracked_error_from_git(committed.error()));
  return {};
}

Result<void, TrackedError> commit_agent_payload(std::string_view id,
                                                const std::vector<std::string>& paths,
                                                std::string_view message) {
  auto worktree = ensure_worktree(id);
  if (!worktree) return unexpected(std::move(worktree).error());
  const auto lock = lock_agent(id);
  if (!lock) return unexpected(lock.error());
  const std::string branch = "a-" + std::string(id);
  leave_interrupted_rebase(*worktree, branch);
  auto committed =
      commit_worktree_paths(*worktree, paths, message, /*omit_project=*/false, limits::kLocal);
  if (!committed) return committed;
  // The sync's outcome is recorded in settings.json; it never changes the commit's result.
  sync_after_commit(branch, *worktree);
  return {};
}

Result<void, TrackedError> sync_agent_branch(std::string_view id) {
  auto worktree = ensure_worktree(id);
  if (!worktree) return unexpected(std::move(worktree).error());
  const auto lock = lock_agent(id);
  if (!lock) return unexpected(lock.error());
  sync_after_commit("a-" + std::string(id), *worktree);
  return {};
}

}  // namespace orv
