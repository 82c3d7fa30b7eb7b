#include "common/tracked/housekeeping.hpp"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "common/file_io.hpp"
#include "common/git/child_env.hpp"
#include "common/limits.hpp"
#include "orv/home.hpp"
#include "platform/fs.hpp"

namespace orv::detail {
namespace {

namespace fs = std::filesystem;

// git's defaults: gc.auto counts loose objects, gc.autoPackLimit packs.
constexpr std::size_t kLooseObjectLimit = 6700;
constexpr std::size_t kPackLimit = 50;

// git estimates the loose objects from the directory "17" alone (objects spread evenly over
// the 256 directories named after their first byte); so does this, for the same answer.
bool looks_due(const fs::path& objects) {
  std::size_t loose = 0;
  std::error_code ec;
  for (fs::directory_iterator it(objects / "17", ec), end; !ec && it != end; it.increment(ec)) {
    ++loose;
  }
  if (loose > (kLooseObjectLimit + 255) / 256) return true;
  std::size_t packs = 0;
  ec.clear();
  for (fs::directory_iterator it(objects / "pack", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".pack") ++packs;
  }
  return packs > kPackLimit;
}

}  // namespace

bool worktree_prune_needed(const fs::path& seed) {
  const fs::path registrations = seed / "worktrees";
  if (!platform::exists(registrations)) return false;  // git has nothing to open
  std::vector<std::string> named;
  std::error_code ec;
  for (fs::directory_iterator it(registrations, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    std::error_code kind;
    if (!it->is_directory(kind)) return true;  // the type readdir gave, without a stat
    // A registration whose worktree exists is kept whether or not it is locked; git leaves a
    // locked one out of its duplicate check, so counting it there can only send the decision
    // to git. The lock is looked at only for a worktree that is gone.
    auto gitdir = read_whole_file(entry / "gitdir");
    if (gitdir) {
      while (!gitdir->empty() && (gitdir->back() == '\n' || gitdir->back() == '\r')) {
        gitdir->pop_back();
      }
      const fs::path target = platform::path_from_utf8(*gitdir);
      // git reads a relative one against its own working directory: not this look's business.
      if (!gitdir->empty() && gitdir->find('\0') == std::string::npos && target.is_absolute() &&
          platform::symlink_metadata(target)) {
        named.push_back(std::move(*gitdir));
        continue;
      }
    }
    if (!platform::symlink_metadata(entry / "locked")) return true;
  }
  if (ec) return true;
  if (named.empty()) return true;  // an empty worktrees/ is removed
  // Two registrations of one path: git prunes all but one.
  std::sort(named.begin(), named.end());
  if (std::adjacent_find(named.begin(), named.end()) != named.end()) return true;
  // One naming the seed itself would be taken for the main worktree's duplicate.
  std::string main = platform::path_to_utf8_lossy(fs::absolute(seed, ec));
  return !ec && std::binary_search(named.begin(), named.end(), main);
}

void prune_worktrees(const fs::path& seed) {
  if (!worktree_prune_needed(seed)) return;
  (void)run_git({"-C", platform::path_to_utf8_lossy(seed), "worktree", "prune"}, std::nullopt,
                limits::kLocal);
}

void run_housekeeping_if_due() {
  const fs::path seed = tracked_dir() / "seed";
  if (!looks_due(seed / "objects")) return;
  // git's own detached way: the call waits for git's first steps only (the check that gc is
  // due, packing the refs, expiring the reflogs), and git repacks and prunes in a process of its
  // own that the call does not wait for. That process holds git's gc.pid, so no second one
  // starts beside it; everything it replaces is replaced atomically, so commits and syncs go on
  // meanwhile; and what it says goes to gc.log, which makes git skip the next automatic runs
  // for a day (gc.logExpiry) rather than repeat a run that warned. Where git cannot detach
  // (Windows), it does all of it in this run, within the limit.
  (void)run_git_call({.args = {"-C", platform::path_to_utf8_lossy(seed), "gc", "--auto", "--quiet"},
                      .limit = limits::kHousekeeping,
                      .config = {{"gc.autoDetach", "true"}, {"maintenance.autoDetach", "true"}}});
}

}  // namespace orv::detail
