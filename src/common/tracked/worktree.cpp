// Agent and project worktrees of the seed repository.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/git/repo_files.hpp"
#include "common/limits.hpp"
#include "common/sync/move.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/housekeeping.hpp"
#include "common/tracked/setup_lock.hpp"
#include "orv/home.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/standard_error.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

struct WorktreeNames {
  std::filesystem::path path;  // the worktree itself
  std::string relative;        // the same, relative to the seed repository, as git is given it
  std::string branch;
};

WorktreeNames names_for(WorktreeKind kind, std::string_view id) {
  const std::string name(id);
  if (kind == WorktreeKind::Project) {
    return {project_worktree_dir(id), "../projects/" + name, "p-" + name};
  }
  return {agent_worktree_dir(id), "../agents/" + name, "a-" + name};
}

// git's words when the branch or the worktree registration is already taken.
bool says_already_taken(const std::string& message) {
  std::string lower = text::to_lower(message);
  return lower.find("already exists") != std::string::npos ||
         lower.find("already used by worktree") != std::string::npos;
}

// The worktree's own index lock, in the administrative directory its `.git` file names. git
// names that directory after the worktree only when the name is free: an agent "quill" added
// after a project "quill" gets "worktrees/quill1", so a directory derived from the id could be
// another worktree's. Nothing when the `.git` file names no directory of this seed's.
std::optional<std::filesystem::path> own_index_lock(const std::filesystem::path& seed,
                                                    const std::filesystem::path& worktree) {
  auto git_dir = detail::worktree_git_dir(worktree);
  if (!git_dir) return std::nullopt;
  std::filesystem::path admin = git_dir->lexically_normal();
  if (!admin.has_filename()) admin = admin.parent_path();
  std::error_code ec;
  if (!std::filesystem::equivalent(admin.parent_path(), seed / "worktrees", ec) || ec) {
    return std::nullopt;
  }
  return admin / "index.lock";
}

// git leaves its index lock empty until the end of its run, however long that is (the add of a
// large payload runs for minutes), so a zero-byte lock's age tells a killed git's from a live
// one only where no run of the library can be using that index: for an agent, while this call
// holds the agent's lock, under which every commit and sync of the agent runs (the set-up lock
// held here does not keep them out); for a project, under the set-up lock, since nothing but the
// set-up runs git there. An agent's lock held elsewhere is left to its holder, which removes
// whatever lock no live run can hold before it uses the index (recover_stale_git_locks).
void clear_own_stale_index_lock(WorktreeKind kind, std::string_view id,
                                const std::filesystem::path& seed,
                                const std::filesystem::path& worktree) {
  const auto lock = own_index_lock(seed, worktree);
  if (!lock) return;
  if (kind == WorktreeKind::Project) {
    clear_stale_index_lock(*lock);
    return;
  }
  // Only if it is free now: waiting would make this call wait out another host's commit.
  auto agent_lock =
      platform::FileLock::acquire(detail::agent_lock_path(id), platform::FileLock::Clock::now());
  if (agent_lock) clear_stale_index_lock(*lock);
}

void prune(const std::string& seed) {
  detail::prune_worktrees(platform::path_from_utf8(seed));
}

// The branch or the registration already exists (a worktree whose directory was lost): attach
// the existing branch, or salvage a directory that was filled before it became a worktree.
Result<std::filesystem::path, TrackedError> attach_existing(const std::string& seed,
                                                            const WorktreeNames& names) {
  prune(seed);
  auto add = run_git({"-C", seed, "worktree", "add", names.relative, names.branch}, std::nullopt,
                     limits::kSetup);
  if (add) return names.path;
  const GitRunError& error = add.error();
  switch (error.kind()) {
    case GitRunError::Kind::TimedOut:
      return unexpected(
          TrackedError::git_failed("worktree add (fallback) timed out", ErrorCode::TimedOut));
    case GitRunError::Kind::NonZeroExit:
      break;
    default:
      return unexpected(tracked_error_from_git(error));
  }
  if (text::to_lower(error.stderr_text()).find("already exists") != std::string::npos &&
      platform::exists(names.path) && !platform::exists(names.path / ".git")) {
    auto salvaged = salvage_prepopulated_worktree(seed, names.relative, names.branch, names.path);
    if (salvaged) return salvaged;
  }
  return unexpected(TrackedError::worktree_failed(error.stderr_text()));
}

}  // namespace

Result<std::filesystem::path, TrackedError> ensure_worktree(std::string_view id) {
  auto worktree = ensure_worktree_for(WorktreeKind::Agent, id);
  if (worktree) {
    wire_origin(*worktree);
    // A sync step a killed host left half done is finished before the worktree is handed out.
    detail::finish_interrupted_sync_of_agent(id, *worktree);
  }
  return worktree;
}

Result<std::filesystem::path, TrackedError> ensure_worktree_for(WorktreeKind kind,
                                                                std::string_view id) {
  // Before anything touches the disk: the id becomes a directory name and a branch name.
  if (auto valid = validate_agent_id(id); !valid) return unexpected(std::move(valid).error());

  const detail::SetupLock setup_lock;
  if (setup_lock.refusal()) return unexpected(*setup_lock.refusal());
  auto seed_path = ensure_tracked_repo();
  if (!seed_path) return unexpected(std::move(seed_path).error());
  const std::string seed = platform::path_to_utf8_lossy(*seed_path);
  // A registration whose directory was deleted would block re-creating the worktree.
  prune(seed);

  WorktreeNames names = names_for(kind, id);
  if (platform::exists(names.path / ".git")) {
    clear_own_stale_index_lock(kind, id, *seed_path, names.path);
    return names.path;
  }

  auto add = run_git({"-C", seed, "worktree", "add", names.relative, "-b", names.branch, "main"},
                     std::nullopt, limits::kSetup);
  if (add) return names.path;
  const GitRunError& error = add.error();
  switch (error.kind()) {
    case GitRunError::Kind::TimedOut:
      return unexpected(TrackedError::git_failed("worktree add timed out", ErrorCode::TimedOut));
    case GitRunError::Kind::NonZeroExit:
      if (says_already_taken(error.stderr_text())) return attach_existing(seed, names);
      return unexpected(TrackedError::worktree_failed(error.stderr_text()));
    default:
      return unexpected(tracked_error_from_git(error));
  }
}

void clear_stale_index_lock(const std::filesystem::path& lock) {
  auto meta = platform::metadata(lock);
  if (!meta || meta->size != 0) return;
  // A lock git is holding right now is fresh; one untouched for over a minute was left behind
  // by a git that was killed. A modification time in the future is never stale.
  auto now = std::chrono::system_clock::now();
  if (meta->modified > now) return;
  auto age = std::chrono::duration_cast<std::chrono::seconds>(now - meta->modified);
  if (age.count() <= 60) return;

  const std::string shown = git_path_string(lock);
  std::error_code ec;
  std::filesystem::remove(lock, ec);
  if (!ec) {
    platform::print_standard_error("tracked: removed stale index.lock at %s (>60s old, 0 bytes)\n",
                                   shown.c_str());
  } else {
    platform::print_standard_error(
        "WARNING: failed to remove stale index.lock at %s: %s (continuing)\n", shown.c_str(),
        ec.message().c_str());
  }
}

}  // namespace orv
