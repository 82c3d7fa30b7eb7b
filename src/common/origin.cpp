// The store's remote `origin`: added to a worktree when sync is enabled.
#include <filesystem>
#include <sstream>
#include <string>

#include "common/limits.hpp"
#include "orv/git.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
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

}  // namespace orv
