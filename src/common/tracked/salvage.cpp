// A worktree directory that already holds files (written while git was unavailable, say) is
// refused by `git worktree add`. Move it aside, let git create the worktree in its place, and
// move every entry back on top of the fresh checkout.
#include <chrono>
#include <ctime>
#include <filesystem>
#include <string>

#include "common/limits.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "platform/standard_error.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

// "%Y%m%dT%H%M%S" of the current UTC time: always 15 characters for years 1000..9999.
std::string compact_utc_stamp() {
  std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
#ifdef _WIN32
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y%m%dT%H%M%S", &utc);
  return buffer;
}

std::string shown(const std::filesystem::path& path) {
  return platform::path_to_utf8_lossy(path);
}

bool add_worktree(std::string_view seed, std::string_view relative, std::string_view branch) {
  const std::string s(seed), r(relative), b(branch);
  auto fresh =
      run_git({"-C", s, "worktree", "add", r, "-b", b, "main"}, std::nullopt, limits::kSetup);
  if (fresh) return true;
  if (fresh.error().kind() != GitRunError::Kind::NonZeroExit ||
      text::to_lower(fresh.error().stderr_text()).find("already exists") == std::string::npos) {
    return false;
  }
  // The branch exists already: attach it.
  return run_git({"-C", s, "worktree", "add", r, b}, std::nullopt, limits::kSetup).has_value();
}

}  // namespace

Result<std::filesystem::path, TrackedError> salvage_prepopulated_worktree(
    std::string_view seed, std::string_view relative, std::string_view branch,
    const std::filesystem::path& worktree) {
  if (!worktree.has_relative_path()) {
    return unexpected(TrackedError::worktree_failed("salvage: worktree path has no parent"));
  }
  const std::filesystem::path parent = worktree.parent_path();
  auto name = platform::path_to_utf8(worktree.filename());
  if (!worktree.has_filename() || !name) {
    return unexpected(
        TrackedError::worktree_failed("salvage: worktree path has no usable file_name"));
  }
  const std::filesystem::path aside =
      parent / platform::path_from_utf8(*name + ".salvage-" + compact_utc_stamp());

  // Through the platform layer, which hands the system the extended-length form of a deep
  // path (a home past 260 characters on Windows).
  std::error_code ec = platform::rename_replacing(worktree, aside);
  if (ec) {
    return unexpected(TrackedError::worktree_failed("salvage: rename " + shown(worktree) + " -> " +
                                                    shown(aside) + " failed: " + ec.message()));
  }

  if (!add_worktree(seed, relative, branch)) {
    (void)platform::rename_replacing(aside, worktree);
    return unexpected(TrackedError::worktree_failed(
        "salvage: worktree add retry against empty target failed (rolled back from " +
        shown(aside) + ")"));
  }

  auto entries = platform::directory_entries(aside);
  if (!entries) {
    return unexpected(
        TrackedError::worktree_failed("salvage: read_dir " + shown(aside) +
                                      " failed after worktree add: " + entries.error().message()));
  }
  unsigned long restored = 0;
  for (const std::filesystem::path& name : *entries) {
    const std::filesystem::path from = aside / name;
    const std::filesystem::path to = worktree / name;
    if (const std::error_code move_error = platform::rename_replacing(from, to)) {
      platform::print_standard_error(
          "tracked: salvage failed to restore %s -> %s: %s (continuing)\n", shown(from).c_str(),
          shown(to).c_str(), move_error.message().c_str());
    } else {
      ++restored;
    }
  }
  // Only an empty directory is removed: entries that could not be restored stay for recovery.
  (void)platform::remove_entry(aside);
  platform::print_standard_error(
      "tracked: salvaged pre-populated %s/ (moved aside, materialized worktree, restored "
      "%lu entries)\n",
      shown(worktree).c_str(), restored);
  return worktree;
}

}  // namespace orv
