#include "common/sync/move.hpp"

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <system_error>

#include "common/file_io.hpp"
#include "common/git/repo_files.hpp"
#include "common/limits.hpp"
#include "common/settings_internal.hpp"
#include "common/sync/git_plumbing.hpp"
#include "orv/settings.hpp"
#include "platform/fs.hpp"
#include "platform/standard_error.hpp"

namespace orv::detail {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kJournal = "orv-sync-journal";
constexpr std::string_view kJournalHeader = "orv-sync-journal 1";

struct Journal {
  std::string branch, old_tip, new_tip;
};

std::string encode_journal(const Journal& j) {
  return std::string(kJournalHeader) + "\nbranch " + j.branch + "\nold " + j.old_tip + "\nnew " +
         j.new_tip + "\n";
}

std::optional<Journal> decode_journal(std::string_view text) {
  Journal j;
  bool header = false;
  while (!text.empty()) {
    const std::size_t eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line == kJournalHeader) header = true;
    if (line.starts_with("branch ")) j.branch = std::string(line.substr(7));
    if (line.starts_with("old ")) j.old_tip = std::string(line.substr(4));
    if (line.starts_with("new ")) j.new_tip = std::string(line.substr(4));
  }
  if (!header || j.branch.empty() || j.old_tip.empty() || j.new_tip.empty()) return std::nullopt;
  return j;
}

// A name beside `target` that nothing bears: random, so that no link can have been planted at it.
fs::path scratch_beside(const fs::path& target) {
  thread_local std::mt19937_64 generator(std::random_device{}());
  for (;;) {
    fs::path name = ".";
    name += target.filename();
    name += ".orv-" + std::to_string(generator()) + ".tmp";
    fs::path candidate = target.parent_path() / name;
    if (!platform::symlink_metadata(candidate)) return candidate;
  }
}

enum class Written {
  kYes,
  kInTheWay,  // a link among its directories, a file where a directory goes: left as it is
  kFailed,    // the file could not be replaced (another process holds it, the disk is full)
};

// Writes one file of the new tip into the worktree: its directories made where missing, never
// through a link or over a file in the way; the content renamed into place whole.
Written write_tip_file(const fs::path& worktree, const std::string& path, const TreeEntry& entry,
                       const std::string& bytes) {
  std::error_code ec;
  for (const auto& dir : parent_dirs(path)) {
    const fs::path at = worktree / platform::path_from_utf8(dir);
    auto meta = platform::symlink_metadata(at);
    if (!meta) {
      if (!fs::create_directory(at, ec) && ec) return Written::kFailed;
    } else if (meta->kind != platform::FileKind::kDirectory) {
      return Written::kInTheWay;
    }
  }
  const fs::path target = worktree / platform::path_from_utf8(path);
  if (auto meta = platform::symlink_metadata(target);
      meta && meta->kind == platform::FileKind::kDirectory) {
    // Emptied by this move (the old tip had files below it): only an empty one gives way.
    if (!fs::remove(target, ec)) return Written::kInTheWay;
  }
  const fs::path scratch = scratch_beside(target);
  bool made = false;
  if (entry.mode == "120000") {
    fs::create_symlink(platform::path_from_utf8(bytes), scratch, ec);
    made = !ec;
  }
  if (!made) {
    // A regular file, or a link's target as text where links cannot be made (as git does).
    auto written = replace_file(scratch, bytes);
    if (!written) return Written::kFailed;
    if (entry.mode == "100755") {
      fs::permissions(scratch,
                      fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                      fs::perm_options::add, ec);
    }
  }
  if (platform::rename_replacing(scratch, target)) {
    fs::remove(scratch, ec);
    return Written::kFailed;
  }
  return Written::kYes;
}

// The files a move could not bring along though the agent had not touched them (another process
// held them open, as an editor or a virus scanner does on Windows): each with the entry it still
// holds, in <git dir>/orv-sync-unwritten, one "<mode> <id> <path>" line each, so that the next
// call for the agent tries again. Left as they are, they would look like the agent's own changes,
// undoing the remote's in the agent's next commit of them.
constexpr std::string_view kUnwritten = "orv-sync-unwritten";
constexpr std::string_view kUnwrittenHeader = "orv-sync-unwritten 1";

using Unwritten = std::map<std::string, TreeEntry>;

Unwritten read_unwritten(const fs::path& git_dir) {
  Unwritten entries;
  const auto text = read_whole_file(git_dir / std::string(kUnwritten));
  if (!text || !text->starts_with(std::string(kUnwrittenHeader) + "\n")) return entries;
  std::string_view rest = std::string_view(*text).substr(kUnwrittenHeader.size() + 1);
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);
    const std::size_t first = line.find(' ');
    const std::size_t second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || second + 1 >= line.size()) continue;
    entries[std::string(line.substr(second + 1))] =
        TreeEntry{std::string(line.substr(0, first)),
                  std::string(line.substr(first + 1, second - first - 1))};
  }
  return entries;
}

void save_unwritten(const fs::path& git_dir, const Unwritten& entries) {
  const fs::path file = git_dir / std::string(kUnwritten);
  std::error_code ignored;
  if (entries.empty()) {
    fs::remove(file, ignored);
    return;
  }
  std::string text = std::string(kUnwrittenHeader) + "\n";
  for (const auto& [path, entry] : entries)
    text += entry.mode + " " + entry.oid + " " + path + "\n";
  (void)replace_file(file, text);
}

void warn_unwritten(const std::vector<std::string>& paths) {
  for (const auto& path : paths) {
    platform::print_standard_error(
        "WARNING: could not bring %s up to date in the worktree (another program may hold it "
        "open); it is held back, and the next sync tries again\n",
        path.c_str());
  }
}

// What the worktree holds at a path, against one tree entry.
class WorktreeView {
 public:
  WorktreeView(const fs::path& worktree, const Plumbing& git) : worktree_(worktree), git_(git) {}

  // Reads what is needed to compare the paths with their entries: one hash-object run for the
  // regular files, one cat-file for the links' targets.
  Result<void, GitRunError> load(const std::vector<TreeChange>& changes) {
    std::string paths;
    std::vector<std::string> hashed;
    std::vector<std::string> link_blobs;
    for (const auto& change : changes) {
      const fs::path at = worktree_ / platform::path_from_utf8(change.path);
      auto meta = platform::symlink_metadata(at);
      State state;
      if (meta) {
        state.kind = meta->kind;
        if (meta->kind == platform::FileKind::kRegular &&
            change.path.find('\n') == std::string::npos) {
          paths += change.path + "\n";
          hashed.push_back(change.path);
        } else if (meta->kind == platform::FileKind::kSymlink) {
          std::error_code ec;
          const fs::path target = fs::read_symlink(at, ec);
          if (!ec) state.link_target = platform::path_to_utf8_lossy(target);
        }
      }
      for (const TreeEntry* e : {&change.before, &change.after}) {
        if (e->mode == "120000") link_blobs.push_back(e->oid);
      }
      states_[change.path] = std::move(state);
    }
    if (!hashed.empty()) {
      auto ids = git_.run({"hash-object", "--no-filters", "--stdin-paths"}, paths);
      if (!ids) return unexpected(std::move(ids).error());
      std::string_view out(*ids);
      for (const auto& path : hashed) {
        const std::size_t eol = out.find('\n');
        states_[path].oid = std::string(out.substr(0, eol));
        out = eol == std::string_view::npos ? std::string_view() : out.substr(eol + 1);
      }
    }
    if (!link_blobs.empty()) {
      auto targets = git_.objects(link_blobs);
      if (!targets) return unexpected(std::move(targets).error());
      for (std::size_t i = 0; i < link_blobs.size(); ++i) {
        if ((*targets)[i]) link_targets_[link_blobs[i]] = *(*targets)[i];
      }
    }
    return {};
  }

  // Whether the worktree holds exactly `entry` at `path` (nothing, for an absent entry).
  bool holds(const std::string& path, const TreeEntry& entry) const {
    const State& state = states_.at(path);
    if (!entry.present()) return !state.kind;
    if (!state.kind) return false;
    if (entry.regular_file())
      return state.kind == platform::FileKind::kRegular && state.oid == entry.oid;
    if (entry.mode == "120000") {
      const auto target = link_targets_.find(entry.oid);
      if (target == link_targets_.end()) return false;
      if (state.kind == platform::FileKind::kSymlink) return state.link_target == target->second;
      // Where links cannot be made, git writes the target as a file.
      return state.kind == platform::FileKind::kRegular && state.oid == entry.oid;
    }
    return false;
  }

 private:
  struct State {
    std::optional<platform::FileKind> kind;
    std::string oid;
    std::string link_target;
  };
  fs::path worktree_;
  const Plumbing& git_;
  std::map<std::string, State> states_;
  std::map<std::string, std::string> link_targets_;
};

// Brings the worktree and its index from `old_tip` to `new_tip` where the agent's files allow it.
// The files it could not replace though they were the old tip's go to `unwritten`.
Result<Moved, GitRunError> follow(const fs::path& worktree, const fs::path& git_dir,
                                  const Plumbing& git, std::string_view old_tip,
                                  std::string_view new_tip, Unwritten& unwritten) {
  Moved moved;
  auto changes = git.changes(old_tip, new_tip);
  if (!changes) return unexpected(std::move(changes).error());
  if (changes->empty()) return moved;

  // The index entries that are not the old tip's: what the agent staged (or a conflict).
  auto staged_raw =
      git.run_raw({"diff-index", "--cached", "-z", "--no-renames", std::string(old_tip)});
  if (!staged_raw) return unexpected(std::move(staged_raw).error());
  std::map<std::string, TreeChange> staged;
  for (auto& change : parse_tree_changes(*staged_raw))
    staged.emplace(change.path, std::move(change));

  WorktreeView view(worktree, git);
  if (auto loaded = view.load(*changes); !loaded) return unexpected(std::move(loaded).error());

  std::vector<std::pair<std::string, TreeEntry>> index;  // entries to set, in order
  std::vector<const TreeChange*> removals, writes;
  for (const auto& change : *changes) {
    const auto found = staged.find(change.path);
    const bool index_ours = found == staged.end() ||
                            (found->second.status != 'U' && found->second.after == change.after);
    if (!index_ours) {
      moved.held_back.push_back(change.path);  // a version of the agent's own is staged
      continue;
    }
    const bool submodule = change.before.mode == "160000" || change.after.mode == "160000";
    if (submodule || view.holds(change.path, change.after)) {
      index.emplace_back(change.path, change.after);
    } else if (view.holds(change.path, change.before)) {
      (change.after.present() ? writes : removals).push_back(&change);
    } else {
      moved.held_back.push_back(change.path);
      index.emplace_back(change.path, change.after);
    }
  }

  for (const TreeChange* change : removals) {
    std::error_code ec;
    fs::remove(worktree / platform::path_from_utf8(change->path), ec);
    if (ec) {
      moved.held_back.push_back(change->path);
      if (change->path.find('\n') == std::string::npos) unwritten[change->path] = change->before;
    }
    index.emplace_back(change->path, change->after);
  }
  if (!writes.empty()) {
    std::vector<std::string> oids;
    for (const TreeChange* change : writes)
      oids.push_back(change->after.oid);
    auto contents = git.objects(oids);
    if (!contents) return unexpected(std::move(contents).error());
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const TreeChange& change = *writes[i];
      const Written written =
          (*contents)[i] ? write_tip_file(worktree, change.path, change.after, *(*contents)[i])
                         : Written::kInTheWay;
      if (written != Written::kYes) {
        // Something is in the way (a link among its directories, a file where a directory
        // goes): the agent's worktree stays as it is there.
        moved.held_back.push_back(change.path);
      }
      if (written == Written::kFailed && change.path.find('\n') == std::string::npos) {
        unwritten[change.path] = change.before;
      }
      index.emplace_back(change.path, change.after);
    }
  }
  const fs::path index_lock = git_dir / "index.lock";
  {
    const StoppedRunLock lock(index_lock);
    auto set = git.set_index_entries(index);
    if (!set) {
      lock.release_if_stopped(set.error());
      return unexpected(std::move(set).error());
    }
  }
  // The entries just set carry no file times: one refresh, so that the next status or add need
  // not read every file again. Its exit status only says whether anything differs.
  const StoppedRunLock lock(index_lock);
  lock.release_if_stopped(git.run_any({"update-index", "-q", "--refresh"}));
  return moved;
}

fs::path journal_path(const fs::path& git_dir) {
  return git_dir / std::string(kJournal);
}

bool has_rebase_state(const fs::path& git_dir) {
  return platform::exists(git_dir / "rebase-merge") || platform::exists(git_dir / "rebase-apply");
}

// Brings along the files a move could not replace, by the same rules against the branch's tip
// now: a file still as it was, whose index entry is the tip's, takes the tip's content (or goes);
// one the agent has changed or staged since is the agent's, and is no longer tried. Those that
// still cannot be replaced stay for the next call.
void retry_unwritten(const fs::path& worktree, const fs::path& git_dir, const Plumbing& git) {
  Unwritten pending = read_unwritten(git_dir);
  if (pending.empty()) {
    save_unwritten(git_dir, pending);
    return;
  }
  auto tip_raw = git.run_raw({"ls-tree", "-r", "-z", "--full-tree", "HEAD"});
  auto staged_raw = git.run_raw({"diff-index", "--cached", "-z", "--no-renames", "HEAD"});
  if (!tip_raw || !staged_raw) return;  // tried again on the next call
  std::map<std::string, TreeEntry> tip;
  std::string_view records(*tip_raw);
  while (!records.empty()) {
    const std::size_t end = records.find('\0');
    const std::string_view record = records.substr(0, end);
    records = end == std::string_view::npos ? std::string_view() : records.substr(end + 1);
    // "<mode> <type> <id>\t<path>"
    const std::size_t tab = record.find('\t');
    const std::size_t first = record.find(' ');
    const std::size_t second =
        first == std::string_view::npos ? first : record.find(' ', first + 1);
    if (tab == std::string_view::npos || second == std::string_view::npos || second > tab) continue;
    const std::string path(record.substr(tab + 1));
    if (pending.count(path) != 0) {
      tip[path] = TreeEntry{std::string(record.substr(0, first)),
                            std::string(record.substr(second + 1, tab - second - 1))};
    }
  }
  std::set<std::string> staged;
  for (const auto& change : parse_tree_changes(*staged_raw))
    staged.insert(change.path);

  std::vector<TreeChange> changes;
  for (const auto& [path, before] : pending) {
    if (staged.count(path) != 0) continue;  // the agent staged a version of its own
    TreeChange change;
    change.path = path;
    change.before = before;
    if (const auto found = tip.find(path); found != tip.end()) change.after = found->second;
    if (change.after != change.before) changes.push_back(std::move(change));
  }
  WorktreeView view(worktree, git);
  if (!view.load(changes)) return;
  Unwritten still;
  std::vector<std::string> names, oids;
  std::vector<const TreeChange*> writes;
  for (const auto& change : changes) {
    if (view.holds(change.path, change.after) || !view.holds(change.path, change.before)) continue;
    if (!change.after.present()) {
      std::error_code ec;
      fs::remove(worktree / platform::path_from_utf8(change.path), ec);
      if (ec) still[change.path] = change.before;
      continue;
    }
    writes.push_back(&change);
    oids.push_back(change.after.oid);
  }
  if (!writes.empty()) {
    auto contents = git.objects(oids);
    if (!contents) return;
    for (std::size_t i = 0; i < writes.size(); ++i) {
      const TreeChange& change = *writes[i];
      if ((*contents)[i] && write_tip_file(worktree, change.path, change.after, *(*contents)[i]) ==
                                Written::kFailed) {
        still[change.path] = change.before;
      }
    }
  }
  save_unwritten(git_dir, still);
  (void)git.run_any({"update-index", "-q", "--refresh"});
}

}  // namespace

Result<Moved, GitRunError> move_branch(const fs::path& worktree, std::string_view branch,
                                       std::string_view old_tip, std::string_view new_tip,
                                       std::chrono::nanoseconds limit, ObjectCache* objects) {
  auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) {
    return unexpected(GitRunError::non_zero_exit("not a git worktree: " +
                                                 platform::path_to_utf8_lossy(worktree)));
  }
  Plumbing git(worktree, limit);
  git.share_objects(objects);
  const Journal journal{std::string(branch), std::string(old_tip), std::string(new_tip)};
  if (auto written = replace_file(journal_path(*git_dir), encode_journal(journal)); !written) {
    return unexpected(GitRunError::io(written.error()));
  }
  const auto drop_journal = [&] {
    std::error_code ignored;
    fs::remove(journal_path(*git_dir), ignored);
  };
  fs::path ref_lock =
      common_git_dir(*git_dir) / "refs" / "heads" / platform::path_from_utf8(journal.branch);
  ref_lock += ".lock";
  const StoppedRunLock lock(ref_lock);
  auto swapped = git.run({"update-ref", "-m", "sync: onto the remote's branch",
                          "refs/heads/" + journal.branch, journal.new_tip, journal.old_tip});
  if (!swapped) {
    lock.release_if_stopped(swapped.error());
    drop_journal();
    return unexpected(std::move(swapped).error());
  }
  Unwritten unwritten = read_unwritten(*git_dir);
  const std::size_t before = unwritten.size();
  auto moved = follow(worktree, *git_dir, git, old_tip, new_tip, unwritten);
  // A follow that failed part way is finished by the next call, from the journal.
  if (moved) {
    if (unwritten.size() != before || !moved->held_back.empty()) {
      save_unwritten(*git_dir, unwritten);
      std::vector<std::string> named;
      for (const auto& path : moved->held_back) {
        if (unwritten.count(path) != 0) named.push_back(path);
      }
      warn_unwritten(named);
    }
    drop_journal();
  }
  return moved;
}

bool interrupted_sync_pending(const fs::path& worktree) {
  auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return false;
  return platform::exists(journal_path(*git_dir)) || has_rebase_state(*git_dir) ||
         has_rebase_state(worktree / ".git") ||
         platform::exists(*git_dir / std::string(kUnwritten));
}

bool finish_interrupted_sync(const fs::path& worktree, std::string_view branch) {
  auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return false;
  bool found = false;
  if (auto text = read_whole_file(journal_path(*git_dir))) {
    found = true;
    const auto journal = decode_journal(*text);
    const auto tip = journal ? read_ref(common_git_dir(*git_dir), "refs/heads/" + journal->branch)
                             : std::nullopt;
    if (journal && tip == journal->new_tip) {
      // The branch moved; the worktree may not all have followed. Also when the host is
      // stopping: the step is local and short, and left undone it would show the agent stale
      // files.
      const Plumbing git(worktree, limits::network());
      Unwritten unwritten = read_unwritten(*git_dir);
      auto moved = follow(worktree, *git_dir, git, journal->old_tip, journal->new_tip, unwritten);
      if (moved) save_unwritten(*git_dir, unwritten);
      if (!moved) {
        platform::print_standard_error("WARNING: could not finish the interrupted sync of %s: %s\n",
                                       journal->branch.c_str(), moved.error().debug().c_str());
        return true;  // the journal stays for the next call
      }
      platform::print_standard_error("tracked: finished the interrupted sync of %s\n",
                                     journal->branch.c_str());
    }
    std::error_code ignored;
    fs::remove(journal_path(*git_dir), ignored);
  }
  if (platform::exists(*git_dir / std::string(kUnwritten))) {
    retry_unwritten(worktree, *git_dir, Plumbing(worktree, limits::network()));
  }
  // A rebase that an older version of the library left stopped: HEAD back on the branch and the
  // index to its tip; the worktree's files are left as they are (uncommitted changes).
  if (has_rebase_state(*git_dir) || has_rebase_state(worktree / ".git")) {
    found = true;
    const Plumbing git(worktree, limits::kRemoteConfig);
    (void)git.run({"rebase", "--quit"});
    (void)git.run({"symbolic-ref", "HEAD", "refs/heads/" + std::string(branch)});
    (void)git.run({"reset", "-q"});
    (void)update_existing_sync_settings([](SyncSettings& settings) {
      settings.recovered_aborts = saturating_increment(settings.recovered_aborts);
    });
  }
  return found;
}

}  // namespace orv::detail
