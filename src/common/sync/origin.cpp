// The store's remote `origin`: added to a worktree when sync is enabled, and moved on request.
#include <filesystem>
#include <sstream>
#include <string>

#include "common/limits.hpp"
#include "common/tracked/setup_lock.hpp"
#include "orv/git.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "text/utf8.hpp"

namespace orv {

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

Result<OriginChange, TrackedError> point_origin_at(const std::string& url) {
  const detail::SetupLock setup_lock;
  if (setup_lock.refusal()) return unexpected(*setup_lock.refusal());
  const std::filesystem::path seed = tracked_dir() / "seed";
  if (!platform::exists(seed / "HEAD")) return OriginChange{};
  const std::string s = platform::path_to_utf8_lossy(seed);

  OriginChange change;
  auto current = run_git({"-C", s, "config", "--get", "remote.origin.url"}, std::nullopt,
                         limits::kRemoteConfig);
  if (current) {
    if (*current == url) return OriginChange{OriginChange::Kind::Unchanged, std::nullopt};
    change = {OriginChange::Kind::Moved, std::move(*current)};
  } else if (current.error().kind() == GitRunError::Kind::NonZeroExit &&
             current.error().exit_code() == 1) {
    // git config --get exits with 1, saying nothing, when the key is not set.
    change.kind = OriginChange::Kind::Added;
  } else {
    return unexpected(tracked_error_from_git(current.error()));
  }
  auto changed =
      run_git(change.kind == OriginChange::Kind::Moved
                  ? std::vector<std::string>{"-C", s, "remote", "set-url", "--", "origin", url}
                  : std::vector<std::string>{"-C", s, "remote", "add", "--", "origin", url},
              std::nullopt, limits::kRemoteConfig);
  if (!changed) return unexpected(tracked_error_from_git(changed.error()));
  return change;
}

}  // namespace orv
