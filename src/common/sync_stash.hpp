// Uncommitted work of an agent's worktree, set aside while a sync rebases the branch and handed
// back afterwards.
//
// The stash list lives in the seed repository, so every agent of a home shares it: an entry is
// found again by its message, which names the branch and the time and carries a token of its
// own, and by its commit id; never by its position, which another agent's sync may shift. The
// few commands that change the list (push, drop) run under the home-wide lock
// <tracked>/stash.lock, so that a position read under it stays true until the drop.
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
  // Files whose uncommitted version stayed in the stash list because the rebase changed them
  // too (their worktree copy is the rebased one).
  std::vector<std::string> kept;
  // Why nothing could be handed back (the whole entry stays in the stash list); empty when it
  // went through.
  std::string failure;
};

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

  // Puts back every file the rebase did not change between the HEAD the work was set aside
  // from and the worktree's HEAD now, and drops the entry when nothing had to be kept.
  // Idempotent: a second call does nothing.
  HandBack hand_back();

 private:
  std::filesystem::path worktree_;
  std::string message_;
  std::optional<std::string> commit_;
  std::chrono::nanoseconds limit_{};
};

}  // namespace orv::detail
