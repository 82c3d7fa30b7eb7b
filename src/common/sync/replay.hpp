// Replaying the agent's unpushed commits onto the remote's branch, away from the agent's
// worktree: each commit's changes are applied to an index file of the sync's own (never the
// worktree's, never its files), conflicts settled there, and the result committed with the
// commit's own message and author. Nothing the agent sees changes until the branch is moved.
//
// The agent's commits win: where both sides changed a path differently, the agent's version is
// taken (its deletion too), whatever the path is (file, link, submodule); text files both sides
// changed are merged line by line first (see merge_text.hpp). Every commit is kept, also one
// whose changes the remote already has (it stays, empty, with its message and stamp). A path of
// the remote's that clashes with one of the agent's (a file where the other has a directory) is
// left out of the new tip and named in `clashes`: it stays in the remote's history.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/sync/git_plumbing.hpp"
#include "orv/git.hpp"
#include "orv/result.hpp"

namespace orv::detail {

struct Replayed {
  std::string tip;                   // the last replayed commit
  std::vector<std::string> clashes;  // the remote's paths left out of the tip
};

// A commit to replay, and its first parent (empty for a root commit): what it changed.
struct ReplayCommit {
  std::string id;
  std::string parent;
};

// Replays `commits` (oldest first; each onto the previous result) onto `onto`. The index file
// is <git_dir>/orv-replay-index, removed afterwards. The objects read are kept in `objects`,
// and so are the remote's files the first commit's replay meets, which moving the branch then
// writes into the worktree without reading them again.
Result<Replayed, GitRunError> replay_commits(const std::filesystem::path& worktree,
                                             const std::filesystem::path& git_dir,
                                             std::string_view onto,
                                             const std::vector<ReplayCommit>& commits,
                                             std::chrono::nanoseconds limit, ObjectCache& objects);

// Whether git can hold `tip`'s tree in an index, and so check it out: a remote's commit can
// carry paths git refuses there (".GIT/x", a "..", a name NTFS reads as ".git"), which a
// replay meets when it reads the tree, and a fast-forward would meet only once the branch had
// moved onto it, leaving every later commit of the agent's refused. Read into the replay's own
// index file, removed afterwards; git's refusal when it cannot.
Result<void, GitRunError> check_tree_readable(const std::filesystem::path& worktree,
                                              const std::filesystem::path& git_dir,
                                              std::string_view tip, std::chrono::nanoseconds limit);

}  // namespace orv::detail
