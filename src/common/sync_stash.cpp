#include "common/sync_stash.hpp"

#include <algorithm>
#include <cstdio>
#include <random>
#include <set>
#include <sstream>

#include "common/git/child_env.hpp"
#include "common/limits.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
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
// without the lock (git's own lock on refs/stash still keeps each change whole).
std::optional<platform::FileLock> lock_stash_list(std::chrono::nanoseconds limit) {
  auto lock = platform::FileLock::acquire(tracked_dir() / "stash.lock",
                                          platform::FileLock::Clock::now() + limit + 5s);
  if (!lock) return std::nullopt;
  return std::move(*lock);
}

// Runs git in the worktree; standard output on success.
std::optional<std::string> git_in(const std::string& worktree, std::vector<std::string> args,
                                  std::chrono::nanoseconds limit,
                                  std::optional<std::string_view> input = std::nullopt,
                                  std::string* failure = nullptr) {
  args.insert(args.begin(), {"-C", worktree});
  auto raw = run_git_raw({.args = std::move(args),
                          .input = input,
                          .limit = limit,
                          .env = {{"GIT_LITERAL_PATHSPECS", "1"}}});
  if (raw && !raw->timed_out && raw->exit_code == 0) return std::move(raw->out);
  if (failure) {
    *failure = !raw             ? raw.error().debug()
               : raw->timed_out ? std::string("git timed out")
                                : std::string(text::trim(text::decode_lossy(raw->err)));
  }
  return std::nullopt;
}

// The position ("stash@{n}") and id of the entry with `message`, newest first.
struct Entry {
  std::size_t position = 0;
  std::string commit;
};
std::optional<Entry> find_entry(const std::string& worktree, const std::string& message,
                                std::chrono::nanoseconds limit) {
  auto list = git_in(worktree, {"log", "-g", "-z", "--format=%H %gs", "refs/stash"}, limit);
  if (!list) return std::nullopt;
  std::size_t position = 0;
  for (const auto& record : split_nul(*list)) {
    // "<id> On <branch>: <message>"; git prefixes the message with where it was made.
    const std::size_t space = record.find(' ');
    if (space != std::string::npos && record.ends_with(": " + message)) {
      return Entry{position, record.substr(0, space)};
    }
    ++position;
  }
  return std::nullopt;
}

}  // namespace

SetAside SetAside::stash(const fs::path& worktree, std::string_view branch,
                         std::chrono::nanoseconds limit) {
  SetAside aside;
  aside.worktree_ = worktree;
  aside.limit_ = limit;
  aside.message_ = "uncommitted work of " + std::string(branch) + " set aside by a sync at " +
                   now_timestamp() + " [" + token() + "]";
  const std::string w = platform::path_to_utf8_lossy(worktree);

  const auto lock = lock_stash_list(limit);
  std::string failure;
  auto pushed = git_in(w, {"stash", "push", "--include-untracked", "-m", aside.message_}, limit,
                       std::nullopt, &failure);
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
    if (changed.contains(path)) {
      result.kept.push_back(path);
    } else if (status == "D") {
      remove.push_back(path);
    } else {
      restore_tracked.push_back(path);
    }
  }
  if (auto untracked = git_in(w, {"ls-tree", "-r", "-z", "--name-only", stash + "^3"}, limit_)) {
    for (auto& path : split_nul(*untracked)) {
      (changed.contains(path) ? result.kept : restore_untracked).push_back(std::move(path));
    }
  }

  const auto restore = [&](const std::string& source, const std::vector<std::string>& paths) {
    if (paths.empty() || !result.failure.empty()) return;
    std::vector<std::string> args = {"restore", "--source=" + source, "--worktree"};
    args.insert(args.end(), std::begin(kPathspecFromInput), std::end(kPathspecFromInput));
    std::string failure;
    const std::string input = join_nul(paths);
    if (!git_in(w, std::move(args), limit_, input, &failure)) result.failure = failure;
  };
  restore(stash, restore_tracked);
  restore(stash + "^3", restore_untracked);
  for (const auto& path : remove) {
    std::error_code ignored;
    fs::remove(worktree_ / platform::path_from_utf8(path), ignored);
  }

  if (result.failure.empty() && result.kept.empty()) {
    const auto lock = lock_stash_list(limit_);
    // Dropped by position, which holds while the lock is held; the id is checked first, so a
    // list that changed without the lock loses nothing but this entry's removal.
    if (auto entry = find_entry(w, message_, limit_); entry && entry->commit == stash) {
      (void)git_in(w, {"stash", "drop", "-q", "stash@{" + std::to_string(entry->position) + "}"},
                   limit_);
    }
  }
  commit_.reset();
  return result;
}

}  // namespace orv::detail
