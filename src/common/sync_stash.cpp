#include "common/sync_stash.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>

#include "common/git/child_env.hpp"
#include "common/git/repo_files.hpp"
#include "common/limits.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "text/utf8.hpp"

namespace orv::detail {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Paths from the stash are names git gave; they reach git again as literal pathspecs, one per
// NUL-separated record on standard input, so no name can be taken for an option or a pattern.
constexpr const char* kPathspecFromInput[] = {"--pathspec-from-file=-", "--pathspec-file-nul"};

std::string token() {
  thread_local std::mt19937_64 generator{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  std::uint64_t bits = generator();
  for (int i = 0; i < 12; ++i, bits >>= 4)
    out += kHex[bits & 0xF];
  return out;
}

std::vector<std::string> split_nul(std::string_view bytes) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    if (end == std::string_view::npos) end = bytes.size();
    parts.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string join_nul(const std::vector<std::string>& paths) {
  std::string out;
  for (const auto& path : paths) {
    out += path;
    out += '\0';
  }
  return out;
}

// Held while the stash list changes: pushes and drops of every agent's sync take turns, so that
// an entry's position read under the lock is still its position at the drop. The holder runs
// one git command, so the wait covers that command's limit; past it the command goes ahead
// without the lock (git's own lock on refs/stash still keeps each change whole). Also waited for
// when the host is stopping: the hand-back drops entries by position, which another agent's push
// could shift.
std::optional<platform::FileLock> lock_stash_list(std::chrono::nanoseconds limit) {
  auto lock = platform::FileLock::acquire(tracked_dir() / "stash.lock",
                                          platform::FileLock::Clock::now() + limit + 5s,
                                          /*outlives_cancellation=*/true);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

struct GitIn {
  std::optional<std::string_view> input = std::nullopt;
  EnvList env = {};
  // Why the command failed, when it did.
  std::string* failure = nullptr;
  // Every command here but the stash itself finds or hands back work already set aside, which
  // must happen even when the host is stopping (see GitCall::outlives_cancellation).
  bool outlives_cancellation = true;
  // Paths reach git as literal pathspecs; `stash push`, which names none, runs without the
  // variable, under which it would keep the untracked files it saves in the worktree.
  bool literal_pathspecs = true;
};

// Runs git in the worktree; standard output on success.
std::optional<std::string> git_in(const std::string& worktree, std::vector<std::string> args,
                                  std::chrono::nanoseconds limit, GitIn how = {}) {
  args.insert(args.begin(), {"-C", worktree});
  EnvList env = std::move(how.env);
  if (how.literal_pathspecs) env.emplace_back("GIT_LITERAL_PATHSPECS", "1");
  auto raw = run_git_raw({.args = std::move(args),
                          .input = how.input,
                          .limit = limit,
                          .env = std::move(env),
                          .outlives_cancellation = how.outlives_cancellation});
  std::string* const failure = how.failure;
  if (raw && !raw->timed_out && raw->exit_code == 0) return std::move(raw->out);
  if (failure) {
    *failure = !raw             ? raw.error().debug()
               : raw->timed_out ? std::string("git timed out")
                                : std::string(text::trim(text::decode_lossy(raw->err)));
  }
  return std::nullopt;
}

constexpr std::string_view kWorkOf = "uncommitted work of ";
// What a sync's entry says until it has been handed back; what it says after, when the agent's
// version of some files had to stay in it. Only the first kind is ever handed back again.
constexpr std::string_view kSetAsideBy = " set aside by a sync at ";
constexpr std::string_view kKeptBy = " kept by a sync at ";

// An entry of the stash list: its position ("stash@{n}"), its commit and its message.
struct Entry {
  std::size_t position = 0;
  std::string commit;
  std::string message;
};

// The stash list, newest first; nothing when it cannot be read (also when there is none yet).
std::optional<std::vector<Entry>> list_entries(const std::string& worktree,
                                               std::chrono::nanoseconds limit) {
  auto list = git_in(worktree, {"log", "-g", "-z", "--format=%H %gs", "refs/stash"}, limit);
  if (!list) return std::nullopt;
  std::vector<Entry> entries;
  for (const auto& record : split_nul(*list)) {
    const std::size_t space = record.find(' ');
    if (space == std::string::npos) continue;
    Entry entry{entries.size(), record.substr(0, space), record.substr(space + 1)};
    // `stash push` prefixes the message with where it was made ("On <branch>: "); `stash
    // store` records it as given.
    if (entry.message.starts_with("On ")) {
      if (const std::size_t colon = entry.message.find(": "); colon != std::string::npos) {
        entry.message.erase(0, colon + 2);
      }
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

std::optional<Entry> find_entry(const std::string& worktree, const std::string& message,
                                std::chrono::nanoseconds limit) {
  auto entries = list_entries(worktree, limit);
  if (!entries) return std::nullopt;
  for (auto& entry : *entries) {
    if (entry.message == message) return std::move(entry);
  }
  return std::nullopt;
}

// The paths `git status` reports in the worktree: changed since HEAD, or untracked.
std::optional<std::set<std::string>> touched_paths(const std::string& worktree,
                                                   std::chrono::nanoseconds limit) {
  auto status = git_in(
      worktree, {"status", "--porcelain", "-z", "--untracked-files=all", "--no-renames"}, limit);
  if (!status) return std::nullopt;
  std::set<std::string> paths;
  // "XY <path>" records.
  for (const auto& record : split_nul(*status)) {
    if (record.size() > 3) paths.insert(record.substr(3));
  }
  return paths;
}

// A copy of the stash commit under `message`: the same tree and parents, so the same entry to
// git, but an id of its own (the stash list records an id that is already its tip only once).
std::optional<std::string> copy_with_message(const std::string& worktree, const std::string& stash,
                                             const std::string& message,
                                             std::chrono::nanoseconds limit) {
  auto parents = git_in(worktree, {"log", "-1", "--format=%P", stash}, limit);
  if (!parents) return std::nullopt;
  std::vector<std::string> args = {"commit-tree", stash + "^{tree}"};
  std::istringstream words(*parents);
  for (std::string parent; words >> parent;) {
    args.push_back("-p");
    args.push_back(parent);
  }
  args.push_back("-m");
  args.push_back(message);
  const std::string name(kCommitterName), email(kCommitterEmail);
  auto copy = git_in(worktree, std::move(args), limit,
                     {.env = {{"GIT_AUTHOR_NAME", name},
                              {"GIT_AUTHOR_EMAIL", email},
                              {"GIT_COMMITTER_NAME", name},
                              {"GIT_COMMITTER_EMAIL", email}}});
  if (!copy) return std::nullopt;
  std::string id(text::trim(*copy));
  if (id.empty()) return std::nullopt;
  return id;
}

}  // namespace

SetAside SetAside::stash(const fs::path& worktree, std::string_view branch,
                         std::chrono::nanoseconds limit) {
  SetAside aside;
  aside.worktree_ = worktree;
  aside.limit_ = limit;
  aside.message_ = std::string(kWorkOf) + std::string(branch) + std::string(kSetAsideBy) +
                   now_timestamp() + " [" + token() + "]";
  const std::string w = platform::path_to_utf8_lossy(worktree);

  const auto lock = lock_stash_list(limit);
  auto pushed = git_in(w, {"stash", "push", "--include-untracked", "-m", aside.message_}, limit,
                       {.outlives_cancellation = false, .literal_pathspecs = false});
  if (pushed && pushed->find("No local changes to save") != std::string::npos) return aside;
  // Also after a failure: a stash that made its entry and then stopped must still be handed
  // back.
  if (auto entry = find_entry(w, aside.message_, limit)) aside.commit_ = entry->commit;
  return aside;
}

HandBack SetAside::hand_back() {
  HandBack result;
  if (!commit_) return result;
  const std::string w = platform::path_to_utf8_lossy(worktree_);
  const std::string stash = *commit_;

  // What the rebase changed: those files are the rebased ones now, and the agent's version of
  // any of them stays in the stash list rather than be written over them.
  // The work was set aside from the stash commit's first parent.
  std::set<std::string> changed;
  auto names = git_in(
      w, {"diff-tree", "-r", "-z", "--no-renames", "--name-only", stash + "^1", "HEAD"}, limit_);
  if (!names) {
    result.failure = "cannot tell what the rebase changed";
    return result;
  }
  for (auto& name : split_nul(*names))
    changed.insert(std::move(name));
  // What was written in the worktree since the work was set aside (by another thread of the
  // host, or by the agent after a host that set it aside was killed): newer than what the entry
  // holds, so it stays, and the entry keeps the agent's older version.
  auto touched = touched_paths(w, limit_);
  if (!touched) {
    result.failure = "cannot read the worktree's status";
    return result;
  }
  changed.merge(*touched);
  // A path clashes with a change when it, a directory above it, or a path below it changed: the
  // agent's file "notes" and the remote's new "notes/x.md" cannot both be in the worktree, and
  // the rebased one stays.
  const auto clashes = [&changed](const std::string& path) {
    if (changed.contains(path)) return true;
    for (std::size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      if (changed.contains(path.substr(0, slash))) return true;
    }
    const std::string below = path + "/";
    const auto next = changed.lower_bound(below);
    return next != changed.end() && next->starts_with(below);
  };

  // The stash commit's tree is the worktree's tracked files; its first parent the HEAD they
  // were changed from; its third parent, when there is one, the untracked files.
  auto tracked = git_in(
      w, {"diff-tree", "-r", "-z", "--no-renames", "--name-status", stash + "^1", stash}, limit_);
  if (!tracked) {
    result.failure = "cannot read the stash entry";
    return result;
  }
  std::vector<std::string> restore_tracked, restore_untracked, remove;
  const auto fields = split_nul(*tracked);
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const std::string& status = fields[i];
    const std::string& path = fields[i + 1];
    if (clashes(path)) {
      result.kept.push_back(path);
    } else if (status == "D") {
      remove.push_back(path);
    } else {
      restore_tracked.push_back(path);
    }
  }
  if (auto untracked = git_in(w, {"ls-tree", "-r", "-z", "--name-only", stash + "^3"}, limit_)) {
    for (auto& path : split_nul(*untracked)) {
      (clashes(path) ? result.kept : restore_untracked).push_back(std::move(path));
    }
  }

  const auto restore = [&](const std::string& source, const std::vector<std::string>& paths) {
    if (paths.empty() || !result.failure.empty()) return;
    std::vector<std::string> args = {"restore", "--source=" + source, "--worktree"};
    args.insert(args.end(), std::begin(kPathspecFromInput), std::end(kPathspecFromInput));
    std::string failure;
    const std::string input = join_nul(paths);
    if (!git_in(w, std::move(args), limit_, {.input = input, .failure = &failure})) {
      result.failure = failure;
    }
  };
  restore(stash, restore_tracked);
  restore(stash + "^3", restore_untracked);
  for (const auto& path : remove) {
    std::error_code ignored;
    fs::remove(worktree_ / platform::path_from_utf8(path), ignored);
  }

  if (result.failure.empty()) {
    const auto lock = lock_stash_list(limit_);
    // What stays is relabelled, so that it is never handed back again: stored anew under the
    // message that says so, and the old entry dropped only once the new one is in the list.
    std::string kept_message;
    if (!result.kept.empty()) {
      kept_message = message_;
      const std::size_t at = kept_message.find(kSetAsideBy);
      if (at != std::string::npos) kept_message.replace(at, kSetAsideBy.size(), kKeptBy);
      const auto copy = copy_with_message(w, stash, kept_message, limit_);
      const bool stored =
          copy && git_in(w, {"stash", "store", "-q", "-m", kept_message, *copy}, limit_);
      const auto entry = stored ? find_entry(w, kept_message, limit_) : std::nullopt;
      if (!entry || entry->commit != *copy) kept_message.clear();
    }
    // Dropped by position, which holds while the lock is held; the id is checked first, so a
    // list that changed without the lock loses nothing but this entry's removal.
    if (result.kept.empty() || !kept_message.empty()) {
      if (auto entry = find_entry(w, message_, limit_); entry && entry->commit == stash) {
        (void)git_in(w, {"stash", "drop", "-q", "stash@{" + std::to_string(entry->position) + "}"},
                     limit_);
      }
    }
    if (!kept_message.empty()) message_ = std::move(kept_message);
  }
  commit_.reset();
  return result;
}

std::vector<LeftBehind> hand_back_left_behind(const fs::path& worktree, std::string_view branch,
                                              std::chrono::nanoseconds limit) {
  std::vector<LeftBehind> handed;
  const std::string prefix = std::string(kWorkOf) + std::string(branch) + std::string(kSetAsideBy);
  // The stash list's log is read as a file first: on every payload commit, and nearly always
  // there is nothing to find.
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return handed;
  const auto log = platform::read_file(common_git_dir(*git_dir) / "logs" / "refs" / "stash");
  if (!log || log->find(prefix) == std::string::npos) return handed;
  // Not while a rebase is in progress: its abort would write over what was handed back.
  if (gitdir_rebase_in_progress(worktree)) return handed;

  const std::string w = platform::path_to_utf8_lossy(worktree);
  const auto entries = list_entries(w, limit);
  if (!entries) return handed;
  // Newest first: where two entries hold one file, the newer version is the one handed back.
  for (const auto& entry : *entries) {
    if (!entry.message.starts_with(prefix)) continue;
    SetAside aside;
    aside.worktree_ = worktree;
    aside.limit_ = limit;
    aside.message_ = entry.message;
    aside.commit_ = entry.commit;
    HandBack back = aside.hand_back();
    handed.push_back({aside.message(), std::move(back)});
  }
  return handed;
}

std::optional<std::string> hand_back_warning(std::string_view branch, const fs::path& worktree,
                                             std::string_view message, const HandBack& back) {
  if (back.kept.empty() && back.failure.empty()) return std::nullopt;
  std::string what;
  if (!back.failure.empty()) {
    what = "could not hand back uncommitted work (" + back.failure + "):";
  } else {
    what = "uncommitted changes to";
    for (std::size_t i = 0; i < back.kept.size(); ++i) {
      what += (i == 0 ? " " : ", ") + back.kept[i];
    }
    what +=
        " were changed again since they were set aside (by the rebase, or in the "
        "worktree); the worktree has the newer versions, and";
  }
  return "WARNING: sync of " + std::string(branch) + ": " + what +
         " the agent's are kept in the stash list as \"" + std::string(message) + "\" (git -C " +
         git_path_string(worktree) + " stash list)\n";
}

}  // namespace orv::detail
