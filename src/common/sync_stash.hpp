// Uncommitted work of an agent's worktree, set aside while a sync rebases the branch and handed
// back afterwards.
//
// The stash list lives in the seed repository, so every agent of a home shares it: an entry is
// found again by its message, which names the branch and the time and carries a token of its
// own, and by its commit id; never by its position, which another agent's sync may shift. The
// few commands that change the list (push, store, drop) run under the home-wide lock
// <tracked>/stash.lock, so that a position read under it stays true until the drop.
//
// Handing back runs even when the host is stopping (cancel_git_runs), and what a host killed
// outright left in the list is handed back by the agent's next commit or sync
// (hand_back_left_behind). An entry whose files could not all be handed back is relabelled
// "uncommitted work of <branch> kept by a sync at <time> [<token>]" and never handed back again.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::detail {

// What handing back did.
struct HandBack {
  // Files whose uncommitted version stayed in the stash list because they changed again since
  // they were set aside: by the rebase, or in the worktree (their worktree copy is the newer).
  std::vector<std::string> kept;
  // Why nothing could be handed back (the whole entry stays in the stash list); empty when it
  // went through.
  std::string failure;
};

struct LeftBehind;

class SetAside {
 public:
  // Stashes the worktree's uncommitted work, untracked files included, under a message naming
  // `branch` and the time. Holds nothing when the worktree is clean, or when the stash failed:
  // then the files are still in the worktree, and a rebase refuses to run over them rather
  // than lose them.
  static SetAside stash(const std::filesystem::path& worktree, std::string_view branch,
                        std::chrono::nanoseconds limit);

  bool holds_work() const { return commit_.has_value(); }
  const std::string& message() const { return message_; }

  // Puts back every file that changed neither between the HEAD the work was set aside from and
  // the worktree's HEAD now, nor in the worktree since; drops the entry when nothing had to be
  // kept, and relabels it otherwise (message() then gives the new label). Idempotent: a second
  // call does nothing.
  HandBack hand_back();

 private:
  friend std::vector<LeftBehind> hand_back_left_behind(const std::filesystem::path&,
                                                       std::string_view, std::chrono::nanoseconds);

  std::filesystem::path worktree_;
  std::string message_;
  std::optional<std::string> commit_;
  std::chrono::nanoseconds limit_{};
};

// An entry a sync of the branch set aside and never handed back, and what handing it back did.
struct LeftBehind {
  std::string message;  // its label now
  HandBack back;
};

// Hands back the entries syncs of `branch` set aside and never handed back (their host was
// killed first), newest first; nothing while a rebase is in progress in the worktree, whose
// abort would write over them. Run under the agent's lock, before the worktree is used: files
// written in the worktree since then are newer and stay. Reads the stash list's log as a file
// first, so that it costs no process when there is nothing to hand back.
std::vector<LeftBehind> hand_back_left_behind(const std::filesystem::path& worktree,
                                              std::string_view branch,
                                              std::chrono::nanoseconds limit);

// The warning line (with its line feed) for work that could not all be handed back, naming the
// files and the entry that holds them; nothing when everything was handed back.
std::optional<std::string> hand_back_warning(std::string_view branch,
                                             const std::filesystem::path& worktree,
                                             std::string_view message, const HandBack& back);

}  // namespace orv::detail
