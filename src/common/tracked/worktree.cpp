// Agent and project worktrees of the seed repository.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/limits.hpp"
#include "common/sync/move.hpp"
#include "common/tracked/housekeeping.hpp"
#include "common/tracked/setup_lock.hpp"
#include "orv/home.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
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
      return unexpected(TrackedError::git_failed("worktree add (fallback) timed out"));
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
    clear_stale_index_lock(*seed_path / "worktrees" / platform::path_from_utf8(id) / "index.lock");
    return names.path;
  }

  auto add = run_git({"-C", seed, "worktree", "add", names.relative, "-b", names.branch, "main"},
                     std::nullopt, limits::kSetup);
  if (add) return names.path;
  const GitRunError& error = add.error();
  switch (error.kind()) {
    case GitRunError::Kind::TimedOut:
      return unexpected(TrackedError::git_failed("worktree add timed out"));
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
