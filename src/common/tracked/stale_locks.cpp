/*
 * Deletes lock files that a killed git left behind, so that later git runs are not refused. Both
 * entry points scan one git directory without descending, then check ref locks deeper down by
 * exact path. Nothing is returned: a failed removal is only reported, and the caller goes on.
 */
#include "common/tracked/stale_locks.hpp"

#include <string>
#include <system_error>

#include "common/git/repo_files.hpp"
#include "orv/home.hpp"
#include "platform/fs.hpp"
#include "platform/standard_error.hpp"

namespace orv::detail {
namespace {

namespace fs = std::filesystem;

void remove_if_stale(const fs::path& lock) {
  // Examines the entry itself, so a symbolic link or directory named like a lock is left alone.
  auto meta = platform::symlink_metadata(lock);
  if (!meta || meta->kind != platform::FileKind::kRegular) return;
  const auto now = std::chrono::system_clock::now();
  // A modification time in the future is never stale: the clock may have been set back.
  if (meta->modified > now || now - meta->modified <= kStaleGitLock) return;
  const std::string shown = git_path_string(lock);
  std::error_code ec;
  fs::remove(lock, ec);
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(now - meta->modified);
  if (!ec) {
    platform::print_standard_error(
        "tracked: removed stale git lock %s (%lld min old, left by a git that was "
        "killed)\n",
        shown.c_str(), static_cast<long long>(minutes.count()));
  } else {
    platform::print_standard_error("WARNING: failed to remove stale git lock %s: %s (continuing)\n",
                                   shown.c_str(), ec.message().c_str());
  }
}

// Every "*.lock" file directly in `dir`.
void remove_stale_in(const fs::path& dir) {
  std::error_code ec;
  // A directory that cannot be opened or read further sets ec, which ends the scan quietly.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".lock") remove_if_stale(it->path());
  }
}

}  // namespace

void recover_stale_git_locks(const fs::path& worktree, std::string_view branch) {
  auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return;
  remove_stale_in(*git_dir);
  // Branch refs are shared between worktrees, so their locks lie in the common directory.
  const fs::path common = common_git_dir(*git_dir);
  const fs::path name = platform::path_from_utf8(branch);
  fs::path ref = common / "refs" / "heads" / name;
  // Appends to the last component: branch "a-quill" gives refs/heads/a-quill.lock.
  remove_if_stale(ref += ".lock");
  fs::path tracking = common / "refs" / "remotes" / "origin" / name;
  remove_if_stale(tracking += ".lock");
}

void recover_stale_seed_locks(const fs::path& seed) {
  remove_stale_in(seed);
  // The scan above does not reach into refs.
  remove_if_stale(seed / "refs" / "stash.lock");
}

}  // namespace orv::detail
