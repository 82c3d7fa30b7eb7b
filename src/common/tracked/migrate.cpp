// Agents from before the forked layout kept their files directly in the tracked directory, each
// file named after its agent. The migration moves them into the agents' worktrees under fixed
// names and commits them on the agents' branches.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/file_io.hpp"
#include "common/limits.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "platform/standard_error.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

// The migration asks for worktrees, which runs ensure_tracked_repo, which ends by starting the
// migration again: the inner call must see that this thread is already migrating.
thread_local bool migration_running = false;

class MigrationScope {
 public:
  MigrationScope() { migration_running = true; }
  ~MigrationScope() { migration_running = false; }
  MigrationScope(const MigrationScope&) = delete;
  MigrationScope& operator=(const MigrationScope&) = delete;
};

struct LegacyFile {
  std::string_view suffix;
  std::string_view worktree_name;
};

constexpr LegacyFile kLegacyFiles[] = {
    {".log", "daemon.log"},
    {".md", "live_context.md"},
    {"-memformat.xml", "memformat.xml"},
};

// Tried in this order when deriving an agent from a file name.
constexpr std::string_view kSuffixes[] = {"-memformat.xml", ".log", ".md"};

// The tracked store's own directories can never have been agents.
constexpr std::string_view kReservedStems[] = {"seed", "agents", "projects"};

// One write per line, so that a line is never interleaved with another thread's output.
void print_line(const std::string& line) {
  platform::write_standard_error(line);
}

// An error's text as part of a line: it may carry git's standard error, several lines of it.
std::string in_line(const TrackedError& error) {
  return text::one_line(error.message());
}

std::string shown(const fs::path& path) {
  return platform::path_to_utf8_lossy(path);
}

std::optional<std::string> agent_of(std::string_view file_name) {
  for (std::string_view suffix : kSuffixes) {
    if (!file_name.ends_with(suffix)) continue;
    const std::string_view stem = file_name.substr(0, file_name.size() - suffix.size());
    for (std::string_view reserved : kReservedStems) {
      if (stem == reserved) return std::nullopt;
    }
    // The stem becomes a directory name and a branch name: the agent id rule decides.
    if (!validate_agent_id(stem)) return std::nullopt;
    return std::string(stem);
  }
  return std::nullopt;
}

void remove_ghost_repository(const fs::path& tracked) {
  const fs::path ghost = tracked / ".git";
  if (!platform::exists(ghost)) return;
  std::error_code ec;
  // A link is removed, never what it points at: that lies outside the tracked directory.
  auto own = platform::symlink_metadata(ghost);
  if (own && own->kind == platform::FileKind::kSymlink) {
    fs::remove(ghost, ec);
  } else {
    fs::remove_all(ghost, ec);
  }
  const std::string path = git_path_string(ghost);
  if (!ec) {
    print_line("tracked: removed Phase 23-era ghost .git/ at " + path + "\n");
  } else {
    print_line("WARNING: failed to remove ghost tracked/.git/ at " + path + ": " + ec.message() +
               " (continuing)\n");
  }
}

// Listed, and every file touched below, through the platform layer, which hands the system the
// extended-length form of a deep path (a home past 260 characters on Windows).
Result<std::set<std::string>, std::error_code> legacy_agents(const fs::path& tracked) {
  auto entries = platform::directory_entries(tracked);
  if (!entries) return unexpected(entries.error());
  std::set<std::string> agents;  // byte order: "Quill" before "quill"
  for (const fs::path& entry : *entries) {
    // The entry's own type: a link to a directory is a candidate, and is looked at per agent.
    auto own = platform::symlink_metadata(tracked / entry);
    if (!own || own->kind == platform::FileKind::kDirectory) continue;
    auto name = platform::path_to_utf8(entry);
    if (!name) continue;
    if (auto agent = agent_of(*name)) agents.insert(std::move(*agent));
  }
  return agents;
}

struct Move {
  fs::path from;
  std::string_view worktree_name;
};

std::vector<Move> movable_files(const fs::path& tracked, const std::string& agent) {
  std::vector<Move> moves;
  for (const LegacyFile& file : kLegacyFiles) {
    const fs::path legacy = tracked / platform::path_from_utf8(agent + std::string(file.suffix));
    if (!platform::exists(legacy)) continue;
    auto own = platform::symlink_metadata(legacy);
    if (!own) {
      print_line("WARNING: cannot stat legacy file " + shown(legacy) + ": " +
                 own.error().message() + "\n");
      continue;
    }
    if (own->kind == platform::FileKind::kSymlink) {
      print_line("WARNING: skipping symlinked legacy file " + shown(legacy) + "\n");
      continue;
    }
    // Not only directories: moving a FIFO or a device into a worktree makes no sense, and
    // copying one would block or never end.
    if (own->kind != platform::FileKind::kRegular) {
      print_line("WARNING: skipping non-regular legacy file " + shown(legacy) + "\n");
      continue;
    }
    moves.push_back({legacy, file.worktree_name});
  }
  return moves;
}

// Replaces `to` only once a complete copy of `from` is in place beside it: a copy that breaks
// off half-way must not have destroyed the file it was to replace, and a link at `to` (or at
// any name beside it, which the remote decides in a worktree) is replaced like a rename would,
// never written through. Legacy files are small records, read whole.
Result<void, std::error_code> copy_replacing(const fs::path& from, const fs::path& to) {
  auto bytes = platform::read_file(from);
  if (!bytes) return unexpected(bytes.error());
  std::error_code ec;
  const auto permissions = fs::status(from, ec).permissions();
  return detail::replace_file(
      to, *bytes, {.new_file = ec ? std::nullopt : std::optional<fs::perms>(permissions)});
}

// Whether the worktree already has a file newer than the legacy one.
bool worktree_file_is_newer(const fs::path& from, const fs::path& to) {
  auto target = platform::symlink_metadata(to);
  auto source = platform::metadata(from);
  return target && source && target->modified > source->modified;
}

// Where a legacy file that is not migrated is kept: beside it, as "<name>.not-migrated-<stamp>"
// (the UTC time it was set aside, "%Y%m%dT%H%M%S"), a name that carries none of the legacy
// suffixes, so no later migration takes it up again; with "-2", "-3", ... after it when that
// name is taken.
fs::path kept_legacy_path(const fs::path& from) {
  std::string stamp;
  for (char c : now_timestamp()) {
    if (c != '-' && c != ':' && c != 'Z') stamp += c;
  }
  // Lossless: a legacy file's name is an agent id and a suffix.
  const std::string base = platform::path_to_utf8_lossy(from.filename()) + ".not-migrated-" + stamp;
  fs::path kept = from.parent_path() / platform::path_from_utf8(base);
  for (int n = 2; platform::symlink_metadata(kept); ++n) {
    kept = from.parent_path() / platform::path_from_utf8(base + "-" + std::to_string(n));
  }
  return kept;
}

// A legacy file that lost to newer work in the worktree. Its bytes may still be wanted, so it is
// kept, but under a name the migration passes over: left where it was, it would be found, and
// warned about, on every later repository check. Repository checks run the migration under the
// set-up lock, so no other migration picks the same name between the look and the rename.
void keep_legacy_aside(const fs::path& from, const fs::path& to) {
  const std::string head =
      "WARNING: not migrating " + shown(from) + ": " + shown(to) + " is newer and is kept; ";
  const fs::path kept = kept_legacy_path(from);
  if (const std::error_code ec = platform::rename_replacing(from, kept)) {
    print_line(head + "the legacy file stays where it is (cannot move it to " + shown(kept) + ": " +
               ec.message() + ")\n");
    return;
  }
  print_line(head + "the legacy file was moved to " + shown(kept) + "\n");
}

// True when the file's content now lies at `to`.
//
// A worktree file newer than the legacy one is kept, whichever way the file would come across:
// it is what the agent has written since, and the legacy copy would overwrite it (and then be
// committed over it). The legacy file is set aside.
bool move_into_worktree(const fs::path& from, const fs::path& to) {
  if (worktree_file_is_newer(from, to)) {
    keep_legacy_aside(from, to);
    return false;
  }
  if (!platform::rename_replacing(from, to)) return true;

  // Another file system, or a legacy file held open: a copy still brings the content across.
  auto copied = copy_replacing(from, to);
  if (!copied) {
    print_line("WARNING: cannot migrate " + shown(from) + ": rename failed and copy failed (" +
               copied.error().message() + ")\n");
    return false;
  }
  if (const std::error_code ec = platform::remove_entry(from)) {
    print_line("WARNING: copied " + shown(from) + " to " + shown(to) +
               " but could not remove legacy: " + ec.message() + "\n");
  }
  return true;
}

Result<void, TrackedError> commit_moved_files(const std::string& agent,
                                              const std::vector<std::string>& staged,
                                              std::string_view message) {
  auto worktree = ensure_worktree_for(WorktreeKind::Agent, agent);
  if (!worktree) return unexpected(std::move(worktree).error());
  wire_origin(*worktree);
  return commit_worktree_paths(*worktree, staged, message, /*omit_project=*/false, limits::kSetup);
}

bool migrate_agent(const fs::path& tracked, const std::string& agent, bool orphan_recovery) {
  const std::vector<Move> moves = movable_files(tracked, agent);
  if (moves.empty()) return false;

  auto worktree = ensure_worktree_for(WorktreeKind::Agent, agent);
  if (!worktree) {
    print_line("WARNING: cannot create worktree for " + agent + ": " + in_line(worktree.error()) +
               " (skipping migration for this agent)\n");
    return false;
  }
  wire_origin(*worktree);

  std::vector<std::string> staged;
  for (const Move& move : moves) {
    if (move_into_worktree(move.from, *worktree / move.worktree_name)) {
      staged.emplace_back(move.worktree_name);
    }
  }
  if (staged.empty()) return false;

  // An existing record is the agent's own and is never rewritten.
  const fs::path info = agent_worktree_dir(agent) / "info.json";
  if (!platform::exists(info)) {
    (void)write_file_atomically(info, encode_agent_info(build_agent_info(agent)));
  }
  if (platform::exists(info)) staged.emplace_back("info.json");

  std::string message = "migrate: " + agent + " \u2014 import legacy flat layout";
  if (orphan_recovery) message += " (orphan recovery)";

  auto committed = commit_moved_files(agent, staged, message);
  if (!committed) {
    // The files are not moved back: the worktree is where they belong now.
    print_line("WARNING: migration commit failed for " + agent + ": " + in_line(committed.error()) +
               " (files moved on disk but not committed)\n");
    return false;
  }
  return true;
}

}  // namespace

Result<std::uint32_t, TrackedError> migrate_legacy_layout(bool orphan_recovery) {
  if (migration_running) return std::uint32_t{0};
  const MigrationScope scope;

  const fs::path tracked = tracked_dir();
  if (!platform::metadata(tracked)) return std::uint32_t{0};

  remove_ghost_repository(tracked);

  auto agents = legacy_agents(tracked);
  if (!agents) return unexpected(TrackedError::io(agents.error()));

  std::uint32_t migrated = 0;
  for (const std::string& agent : *agents) {
    if (migrate_agent(tracked, agent, orphan_recovery)) ++migrated;
  }
  if (migrated != 0) {
    print_line("migrated " + std::to_string(migrated) + " agents to forked layout\n");
  }
  return migrated;
}

}  // namespace orv
