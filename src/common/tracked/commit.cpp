// Payload commits: stage the named files in an agent's worktree and commit them with the fixed
// identity and a stamped message, then sync the branch.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/durability.hpp"
#include "common/file_io.hpp"
#include "common/git/child_env.hpp"
#include "common/git/repo_files.hpp"
#include "common/limits.hpp"
#include "common/settings_internal.hpp"
#include "common/sync/git_plumbing.hpp"
#include "common/sync/move.hpp"
#include "common/sync/sync_internal.hpp"
#include "common/tracked/agent_lock.hpp"
#include "common/tracked/damage.hpp"
#include "common/tracked/housekeeping.hpp"
#include "common/tracked/stale_locks.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "text/utf8.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Takes the agent's lock. Hosts of one agent share its worktree and its branch, so a commit and
// the sync after it hold the lock throughout: a commit landing during another host's stash or
// rebase would be reset away, and two commits at once would share the index and COMMIT_EDITMSG.
// The wait covers everything a live holder can still be doing (its git runs are all limited);
// a holder that dies releases the lock at once. GitFailed when it is still held after that, or
// when the host is stopping while it waits. No
// lock and no error when the lock file cannot be opened at all: going ahead is then as safe as
// it was before there were locks.
Result<std::optional<platform::FileLock>, TrackedError> lock_agent(std::string_view id) {
  auto lock = platform::FileLock::acquire(
      detail::agent_lock_path(id),
      platform::FileLock::Clock::now() + limits::lock_wait(limits::kAgentLockWait));
  if (lock) return std::optional<platform::FileLock>(std::move(*lock));
  if (lock.error() == std::errc::timed_out) {
    return unexpected(TrackedError::git_failed(
        "another process is committing for agent " + std::string(id), ErrorCode::AgentBusy));
  }
  // The host is stopping (cancel_git_runs): as a git run of the commit would have.
  if (lock.error() == std::errc::operation_canceled) {
    return unexpected(TrackedError::git_failed("git cancelled", ErrorCode::Cancelled));
  }
  return std::optional<platform::FileLock>();
}

// The files and bytes the paths name (directories walked, the worktree's .git left out), and the
// index, which git reads and writes whole on every add and commit. Nothing is followed through
// a link: a named path that passes through one, or leads outside the worktree, is one git
// refuses, and measuring what the link points at (a link the remote planted, to /usr say) would
// walk a tree of any size with no limit on the time it takes. The walk stops where the
// allowance reaches its cap: past that, a bigger payload gets no more time.
limits::PayloadSize measure_payload(const fs::path& worktree, const fs::path& git_dir,
                                    const std::vector<std::string>& paths) {
  limits::PayloadSize size;
  const std::uint64_t most_entries = static_cast<std::uint64_t>(limits::kMaxAllowance.count()) /
                                     static_cast<std::uint64_t>(limits::kPerFile.count());
  std::uint64_t entries = 0;
  const auto full = [&] {
    return entries >= most_entries || limits::allowance(size) >= limits::kMaxAllowance;
  };
  // The named path inside the worktree, each component met as itself; nothing when it leaves
  // the worktree or passes through anything but a directory.
  const auto inside = [&worktree](const fs::path& named) -> std::optional<fs::path> {
    fs::path relative = named.is_absolute() ? named.lexically_relative(worktree) : named;
    relative = relative.lexically_normal();
    fs::path at = worktree;
    for (const auto& part : relative) {
      if (part == "..") return std::nullopt;
      if (part.empty() || part == ".") continue;
      if (at != worktree) {
        auto meta = platform::symlink_metadata(at);
        if (!meta || meta->kind != platform::FileKind::kDirectory) return std::nullopt;
      }
      at /= part;
    }
    return at;
  };
  const auto count = [&](const fs::path& path) {
    auto meta = platform::symlink_metadata(path);
    if (!meta) return;
    ++entries;
    if (meta->kind != platform::FileKind::kDirectory) {
      ++size.files;
      size.bytes += meta->size;
      return;
    }
    std::error_code ec;
    for (fs::recursive_directory_iterator it(path, ec), end; !ec && it != end && !full();
         it.increment(ec)) {
      ++entries;
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code ignored;
      if (it->is_symlink(ignored) || !it->is_regular_file(ignored)) continue;
      ++size.files;
      size.bytes += it->file_size(ignored);
    }
  };
  for (const auto& path : paths) {
    if (full()) break;
    if (auto at = inside(platform::path_from_utf8(path))) count(*at);
  }
  // What was left unmeasured is given the most time there is.
  if (entries >= most_entries) size.files = std::max(size.files, most_entries);
  if (auto index = platform::metadata(git_dir / "index")) size.bytes += index->size;
  // A split index keeps its bulk in a shared file, which git reads whole all the same.
  std::uint64_t shared = 0;
  std::error_code ec;
  for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->path().filename().string().starts_with("sharedindex.")) continue;
    if (auto meta = platform::metadata(it->path())) shared = std::max(shared, meta->size);
  }
  size.bytes += shared;
  return size;
}

// The index as it was before the call, kept so that a failed call leaves nothing staged. git
// writes a new index beside the old one and renames it into place, so a hard link keeps the old
// one for free; a copy where links are not to be had.
class IndexBackup {
 public:
  explicit IndexBackup(const fs::path& git_dir)
      : index_(git_dir / "index"), backup_(git_dir / "index.orv-before") {
    std::error_code ec;
    fs::remove(backup_, ec);  // left by a host that died; the agent's lock is ours now
    if (!platform::exists(index_)) return;
    fs::create_hard_link(index_, backup_, ec);
    if (ec) {
      ec.clear();
      fs::copy_file(index_, backup_, fs::copy_options::overwrite_existing, ec);
    }
    kept_ = !ec;
  }
  ~IndexBackup() {
    std::error_code ignored;
    if (kept_) fs::remove(backup_, ignored);
  }
  IndexBackup(const IndexBackup&) = delete;
  IndexBackup& operator=(const IndexBackup&) = delete;

  // Puts the old index back; git has finished (or was stopped) by now.
  void restore() {
    if (!kept_) return;
    std::error_code ec;
    fs::rename(backup_, index_, ec);
    if (!ec) kept_ = false;
  }

 private:
  fs::path index_;
  fs::path backup_;
  bool kept_ = false;
};

// An index of more than this many bytes (some 3,000 files) is split the first time a payload
// commit finds it whole.
constexpr std::uint64_t kSplitIndexFrom = 256 * 1024;

// git rewrites the whole index on every add and commit (and the commit of named paths writes it
// twice): with tens of thousands of files that costs more than the rest of the commit. A split
// index (git's own format) keeps the bulk in a shared file that is written again only when a
// fifth of the entries have changed, so each run writes the few that did. git keeps an index
// split once it is, so this runs once per worktree; the private indexes of the sync stay whole.
// Best effort: an index left whole is only slower.
void split_large_index(const std::string& w, const fs::path& git_dir,
                       std::chrono::nanoseconds limit) {
  auto index = platform::metadata(git_dir / "index");
  if (!index || index->size < kSplitIndexFrom) return;
  std::error_code ec;
  for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with("sharedindex.")) return;
  }
  (void)run_git({"-C", w, "update-index", "--split-index"}, std::nullopt, limit);
}

// The failure of a git run, with a non-empty reason: its standard error, else its standard
// output (where git says "nothing to commit"), else what failed.
TrackedError git_run_failure(const Result<platform::ProcessOutput, GitRunError>& run,
                             const std::string& what) {
  if (!run) return tracked_error_from_git(run.error());
  if (run->timed_out) return TrackedError::git_failed("git timed out", ErrorCode::TimedOut);
  const std::string err = text::decode_lossy(run->err);
  if (auto damage = detail::store_damage_in_git_error(err)) {
    return TrackedError::git_failed(std::move(*damage), ErrorCode::StoreDamaged);
  }
  if (!text::trim(err).empty()) return TrackedError::git_failed(err);
  const std::string out(text::trim(text::decode_lossy(run->out)));
  if (out.find("nothing to commit") != std::string::npos ||
      out.find("no changes added to commit") != std::string::npos) {
    return TrackedError::git_failed("nothing to commit", ErrorCode::NothingToCommit);
  }
  if (!out.empty()) return TrackedError::git_failed(out);
  return TrackedError::git_failed(what + " failed (exit code " + std::to_string(run->exit_code) +
                                  ")");
}

// The message as `git commit --cleanup=whitespace` stores it: trailing white space cut from
// every line, runs of empty lines made one, empty lines at both ends dropped.
std::string whitespace_cleaned(std::string_view message) {
  std::string out;
  bool pending_empty = false;
  std::size_t start = 0;
  while (start <= message.size()) {
    std::size_t end = message.find('\n', start);
    if (end == std::string_view::npos) end = message.size();
    std::string_view line = message.substr(start, end - start);
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      pending_empty = !out.empty();
    } else {
      if (pending_empty) out += '\n';
      if (!out.empty()) out += '\n';
      out += line;
      pending_empty = false;
    }
    start = end + 1;
  }
  return out;
}

// Whether the worktree's branch moved from `before` to a commit of `message` whose parent is
// `before`: the commit was made, whatever git said after making it.
std::optional<std::string> landed_commit(const std::string& w, const fs::path& git_dir,
                                         const std::optional<std::string>& before,
                                         const std::string& message) {
  auto head = detail::read_head(git_dir);
  if (!head || !head->commit || head->commit == before) return std::nullopt;
  auto shown = run_git({"-C", w, "log", "-1", "--format=%P%x00%B", *head->commit}, std::nullopt,
                       limits::kLocal);
  if (!shown) return std::nullopt;
  const std::size_t nul = shown->find('\0');
  if (nul == std::string::npos) return std::nullopt;
  const std::string_view parents = std::string_view(*shown).substr(0, nul);
  const std::string_view stored = std::string_view(*shown).substr(nul + 1);
  if (parents != before.value_or("")) return std::nullopt;
  if (whitespace_cleaned(stored) != whitespace_cleaned(message)) return std::nullopt;
  return head->commit;
}

constexpr std::string_view kPathspecFromInput[] = {"--pathspec-from-file=-", "--pathspec-file-nul"};

// The step of a commit attempt that ran into its time limit, and that limit.
struct Overrun {
  const char* step = nullptr;
  std::chrono::nanoseconds limit{};
};

// Stages and commits once; the new commit's id. `measured`, when given, receives the size of
// what was committed, for the limits of the sync that pushes it. A step stopped at its limit is
// named in `overran`; the index is then as it was before.
Result<std::string, TrackedError> stage_and_commit_once(
    const fs::path& worktree, const std::vector<std::string>& paths, std::string_view message,
    bool omit_project, std::chrono::nanoseconds limit, const std::optional<fs::path>& project_dir,
    limits::PayloadSize* measured, Overrun* overran) {
  const std::string w = platform::path_to_utf8_lossy(worktree);
  auto git_dir = detail::worktree_git_dir(worktree);
  if (!git_dir) {
    return unexpected(TrackedError::git_failed("not a git worktree: " + git_path_string(worktree)));
  }
  // git itself refuses to commit on a broken branch, but only after the add has written the
  // index; a damaged ref is caught here and named before anything is touched.
  if (auto damage = detail::damaged_branch_ref(*git_dir)) {
    return unexpected(TrackedError::git_failed(std::move(*damage), ErrorCode::StoreDamaged));
  }
  const limits::PayloadSize payload = measure_payload(worktree, *git_dir, paths);
  if (measured) *measured = payload;
  limit += limits::allowance(payload) + detail::flush_allowance();
  const std::optional<detail::HeadState> head = detail::read_head(*git_dir);
  const std::optional<std::string> before = head ? head->commit : std::nullopt;
  IndexBackup backup(*git_dir);
  // A git stopped at its limit or by a cancellation removes its locks on SIGTERM, but one that a
  // loaded machine does not schedule within the grace (or that is flushing to a busy disk) is
  // killed holding them, and on Windows every stopped git is ended outright. The index's lock
  // (add, commit) or the branch's (commit) would then stop every commit of the agent until it is
  // old enough to be called stale: a runtime that cancels its shutdown phase could not make its
  // final flush. A lock that appeared during this attempt is that git's (the agent's lock keeps
  // the library's other runs out, and a lock already there would have failed the run at once):
  // it goes with the git that held it.
  const detail::StoppedRunLock index_lock(*git_dir / "index.lock");
  std::optional<detail::StoppedRunLock> branch_lock;
  if (head && !head->branch_ref.empty()) {
    branch_lock.emplace(detail::common_git_dir(*git_dir) /
                        platform::path_from_utf8(head->branch_ref + ".lock"));
  }
  const auto release_stopped_gits_locks =
      [&](const Result<platform::ProcessOutput, GitRunError>& run) {
        index_lock.release_if_stopped(run);
        if (branch_lock) branch_lock->release_if_stopped(run);
      };
  split_large_index(w, *git_dir, limit);

  if (!paths.empty()) {
    // One run for every path, however many: they reach git on standard input, NUL-separated,
    // so no command line grows with them. Literal pathspecs: a path such as ":!x" or "*" names
    // that one file, and on standard input no path can be taken for an option.
    std::string input;
    for (const auto& path : paths) {
      if (path.find('\0') != std::string::npos) {
        return unexpected(
            TrackedError::git_failed("a path holds a NUL byte", ErrorCode::PathRefused));
      }
      input += path;
      input += '\0';
    }
    // Forced: a path the agent names is committed whatever ignore rules say, whether a
    // `.gitignore` the remote brought into the worktree or the user's own excludes.
    std::vector<std::string> args = {"-C", w, "add", "--force"};
    args.insert(args.end(), std::begin(kPathspecFromInput), std::end(kPathspecFromInput));
    auto added = detail::run_git_raw({.args = std::move(args),
                                      .input = input,
                                      .limit = limit,
                                      .env = {{"GIT_LITERAL_PATHSPECS", "1"}}});
    if (!added || added->timed_out || added->exit_code != 0) {
      if (added && added->timed_out) *overran = {"git add", limit};
      release_stopped_gits_locks(added);
      backup.restore();
      return unexpected(git_run_failure(added, "git add"));
    }
  }

  std::string stored(message);
  stored += "\n\n";
  const StampContext stamp =
      project_dir ? collect_stamp_context(*project_dir) : collect_stamp_context();
  stored += commit_trailers(stamp, omit_project);

  // With paths named, the commit records exactly them (`--only`): whatever else is staged (by
  // the agent, another program, or a host killed between its add and its commit) stays staged
  // and out of this commit. The paths then take standard input, and the message a file.
  std::vector<std::string> commit_args = {
      "-C", w, "commit",
      // -q: the summary git prints after a commit diffs every file it carries (a tenth of a
      // second for a few thousand), and nothing reads it.
      "-q", "--allow-empty-message",
      // git's own choice for -m, whatever the user's commit.cleanup: a line such as "#42 done"
      // stays in the message.
      "--cleanup=whitespace"};
  std::string commit_input = stored;
  const fs::path message_file = *git_dir / "ORV_COMMIT_MESSAGE";
  if (!paths.empty()) {
    if (auto written = detail::replace_file(message_file, stored, {.durable = false}); !written) {
      backup.restore();
      return unexpected(TrackedError::io(written.error()));
    }
    commit_args.insert(commit_args.end(),
                       {"-F", platform::path_to_utf8_lossy(message_file), "--only"});
    commit_args.insert(commit_args.end(), std::begin(kPathspecFromInput),
                       std::end(kPathspecFromInput));
    commit_input.clear();
    for (const auto& path : paths) {
      commit_input += path;
      commit_input += '\0';
    }
  } else {
    commit_args.insert(commit_args.end(), {"-F", "-"});
  }
  auto committed = detail::run_git_raw({
      .args = std::move(commit_args),
      .input = commit_input,
      .limit = limit,
      .env = {{"GIT_LITERAL_PATHSPECS", "1"}},
      // The fixed identity, never stored in a configuration. A user's commit.gpgSign=true
      // would make every commit wait for a passphrase until its time limit; a user's
      // i18n.commitEncoding would label the UTF-8 message as another encoding.
      .config = {{"user.name", std::string(kCommitterName)},
                 {"user.email", std::string(kCommitterEmail)},
                 {"commit.gpgSign", "false"},
                 {"i18n.commitEncoding", "UTF-8"}},
      .without_housekeeping = true,
  });
  if (!paths.empty()) {
    std::error_code ignored;
    fs::remove(message_file, ignored);
  }
  if (committed && !committed->timed_out && committed->exit_code == 0) {
    if (auto head = detail::read_head(*git_dir); head && head->commit) return *head->commit;
    auto id = run_git({"-C", w, "rev-parse", "HEAD"}, std::nullopt, limits::kLocal);
    if (id) return std::move(*id);
    return unexpected(tracked_error_from_git(id.error()));
  }
  // git moves the branch before its last steps (hooks, housekeeping, the summary it prints):
  // a run that failed or overran after that has still made the commit.
  // A git stopped after that may still hold the index's lock (it writes the index last).
  release_stopped_gits_locks(committed);
  if (auto landed = landed_commit(w, *git_dir, before, stored)) return std::move(*landed);
  if (committed && committed->timed_out) *overran = {"git commit", limit};
  backup.restore();
  return unexpected(git_run_failure(committed, "git commit"));
}

std::string seconds_text(std::chrono::nanoseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(limit).count());
  return text;
}

// Stages and commits, as stage_and_commit_once. The limits guard against a git that hangs, not
// against a busy machine: on a loaded one a healthy add or commit can take several times its
// usual time. A step that overruns is therefore tried once more (the index put back first, so
// the second try starts where the first did) with limits::kBusyRetry more; only a step that
// overruns that too is a failure, one that names the step.
Result<std::string, TrackedError> stage_and_commit(const fs::path& worktree,
                                                   const std::vector<std::string>& paths,
                                                   std::string_view message, bool omit_project,
                                                   std::chrono::nanoseconds limit,
                                                   const std::optional<fs::path>& project_dir,
                                                   limits::PayloadSize* measured = nullptr) {
  Overrun first;
  auto made = stage_and_commit_once(worktree, paths, message, omit_project, limit, project_dir,
                                    measured, &first);
  if (made || !first.step) return made;
  Overrun second;
  made = stage_and_commit_once(worktree, paths, message, omit_project, limit + limits::kBusyRetry,
                               project_dir, measured, &second);
  if (made || !second.step) return made;
  return unexpected(TrackedError::git_failed(
      std::string(second.step) + " timed out (stopped after " + seconds_text(first.limit) +
          ", and again after " + seconds_text(second.limit) + "); the files are still uncommitted",
      ErrorCode::TimedOut));
}

// The subject as git shows it: the first line of the message as stored.
std::string subject_of(std::string_view message) {
  const std::string cleaned = whitespace_cleaned(message);
  return cleaned.substr(0, cleaned.find('\n'));
}

// Refuses a payload path that would write outside the worktree or into its git directory.
Result<fs::path, TrackedError> payload_file_path(const fs::path& worktree,
                                                 const std::string& path) {
  const auto refuse = [&path](std::string_view why) {
    return unexpected(TrackedError::git_failed(
        "refusing to write '" + path + "': " + std::string(why), ErrorCode::PathRefused));
  };
  if (path.empty() || path.find('\0') != std::string::npos) return refuse("not a file name");
  const fs::path relative = platform::path_from_utf8(path);
  if (relative.has_root_name() || relative.has_root_directory()) {
    return refuse("not relative to the agent's worktree");
  }
  // "dir/" names a directory: written as the file "dir", it would then match nothing to stage.
  if (!relative.has_filename()) return refuse("not a file name");
  fs::path target = worktree;
  for (const auto& part : relative) {
    if (part == "..") return refuse("outside the agent's worktree");
    if (part.empty() || part == ".") continue;
    const std::string name = platform::path_to_utf8_lossy(part);
    if (text::to_lower(name) == ".git") return refuse("inside the worktree's .git");
    // On Windows "aux.md" is a device, "notes.md:x" a stream of another file and "notes.md." the
    // file "notes.md": the bytes would not land in the file the name says.
    if (platform::restricts_file_names() && !platform::worktree_can_hold(name)) {
      return refuse("not a name this system can hold as a file");
    }
    target /= part;
    // A link inside the worktree could lead anywhere; the file is written only where its name
    // says.
    if (auto meta = platform::symlink_metadata(target);
        meta && meta->kind == platform::FileKind::kSymlink) {
      return refuse("passes through a symbolic link");
    }
  }
  if (target == worktree) return refuse("not a file name");
  return target;
}

struct Commit {
  std::vector<std::string> paths;
  std::vector<FileContent> files;  // written first, under the agent's lock
};

Result<CommitOutcome, TrackedError> commit_for_agent(std::string_view id, const Commit& commit,
                                                     std::string_view message,
                                                     const CommitOptions& options) {
  auto worktree = ensure_worktree(id);
  if (!worktree) return unexpected(std::move(worktree).error());

  CommitOutcome outcome;
  outcome.branch = "a-" + std::string(id);
  {
    const auto lock = lock_agent(id);
    if (!lock) return unexpected(lock.error());
    detail::recover_stale_git_locks(*worktree, outcome.branch);
    // A sync step a killed host left half done is finished before the worktree is used.
    (void)detail::finish_interrupted_sync(*worktree, outcome.branch);

    // Checked under the lock, right before the writes: another host's sync of this agent can
    // rebase in a commit that turns a directory or a file of the path into a link, and a
    // check made before the wait would then let the bytes go wherever the link points.
    std::vector<std::pair<fs::path, const std::string*>> targets;
    for (const auto& file : commit.files) {
      auto target = payload_file_path(*worktree, file.path);
      if (!target) return unexpected(std::move(target).error());
      targets.emplace_back(std::move(*target), &file.bytes);
    }

    std::vector<std::string> paths = commit.paths;
    for (std::size_t i = 0; i < targets.size(); ++i) {
      const auto& [target, bytes] = targets[i];
      // Through the platform, which also makes directories past Windows' 260 characters; a
      // failure shows as the write's own.
      (void)platform::create_directories(target.parent_path());
      if (auto written = detail::replace_file(target, *bytes); !written) {
        return unexpected(TrackedError::io(written.error()));
      }
      paths.push_back(commit.files[i].path);
    }

    std::optional<fs::path> project;
    if (!options.project_dir.empty()) project = options.project_dir;
    limits::PayloadSize payload;
    auto made = stage_and_commit(*worktree, paths, message, /*omit_project=*/false, limits::kLocal,
                                 project, &payload);
    if (!made) return unexpected(std::move(made).error());
    outcome.commit_id = std::move(*made);
    outcome.subject = subject_of(message);
    // The sync's outcome is recorded in settings.json; it never changes the commit's result.
    outcome.sync = detail::sync_branch_carrying(outcome.branch, *worktree, {}, payload);
    // A rebase replays the commit under a new id; the branch (ours, under the lock) ends at it.
    if (outcome.sync.rebase.succeeded()) {
      if (auto git_dir = detail::worktree_git_dir(*worktree)) {
        if (auto head = detail::read_head(*git_dir); head && head->commit) {
          outcome.commit_id = *head->commit;
        }
      }
    }
  }
  // Outside the agent's lock: the housekeeping works on the shared seed repository, and other
  // hosts of the agent need not wait for it.
  detail::run_housekeeping_if_due();
  return outcome;
}

}  // namespace

void detail::finish_interrupted_sync_of_agent(std::string_view id, const fs::path& worktree) {
  if (!detail::interrupted_sync_pending(worktree)) return;
  const auto lock = lock_agent(id);
  if (!lock) return;
  (void)detail::finish_interrupted_sync(worktree, "a-" + std::string(id));
}

Result<void, TrackedError> commit_worktree_paths(const std::filesystem::path& worktree,
                                                 const std::vector<std::string>& paths,
                                                 std::string_view message, bool omit_project,
                                                 std::chrono::nanoseconds limit) {
  auto made = stage_and_commit(worktree, paths, message, omit_project, limit, std::nullopt);
  if (!made) return unexpected(std::move(made).error());
  return {};
}

Result<void, TrackedError> commit_agent_payload(std::string_view id,
                                                const std::vector<std::string>& paths,
                                                std::string_view message) {
  auto made = commit_agent_payload(id, paths, message, CommitOptions{});
  if (!made) return unexpected(std::move(made).error());
  return {};
}

Result<CommitOutcome, TrackedError> commit_agent_payload(std::string_view id,
                                                         const std::vector<std::string>& paths,
                                                         std::string_view message,
                                                         const CommitOptions& options) {
  return commit_for_agent(id, Commit{paths, {}}, message, options);
}

Result<CommitOutcome, TrackedError> commit_agent_files(std::string_view id,
                                                       const std::vector<FileContent>& files,
                                                       std::string_view message,
                                                       const CommitOptions& options) {
  return commit_for_agent(id, Commit{{}, files}, message, options);
}

Result<SyncReport, TrackedError> sync_agent_branch(std::string_view id,
                                                   const SyncOptions& options) {
  auto worktree = ensure_worktree(id);
  if (!worktree) return unexpected(std::move(worktree).error());
  const auto lock = lock_agent(id);
  if (!lock) return unexpected(lock.error());
  const std::string branch = "a-" + std::string(id);
  detail::recover_stale_git_locks(*worktree, branch);
  return detail::sync_branch_carrying(branch, *worktree, options, {});
}

}  // namespace orv
