// The few git plumbing commands the sync is built from, run in one agent's worktree with the
// store's environment: tree differences, blobs read and written, and entries of an index. Every
// run is limited; every path travels NUL-separated, never as an argument.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/git/child_env.hpp"
#include "orv/git.hpp"
#include "orv/result.hpp"

namespace orv::detail {

// One entry of a tree: its mode as git writes it ("100644", "100755", "120000", "160000") and
// its object id. An absent entry has an empty mode.
struct TreeEntry {
  std::string mode;
  std::string oid;
  bool present() const { return !mode.empty(); }
  bool regular_file() const { return mode == "100644" || mode == "100755"; }
  bool operator==(const TreeEntry&) const = default;
};

// A path whose entry differs between two trees.
struct TreeChange {
  std::string path;
  TreeEntry before, after;
  char status = 'M';  // git's letter: A, D, M, T, U (unmerged in an index)
};

// Every directory that holds a path of a tree: "a/b/c" gives "a" and "a/b".
std::vector<std::string> parent_dirs(const std::string& path);

// What `git diff-tree -r -z --no-renames` prints, read back; records that do not read are
// skipped.
std::vector<TreeChange> parse_tree_changes(std::string_view raw);

// Objects one sync has read, by the name they were asked for (a full object id, or
// "<commit id>:<path>"), so that no object is read twice: such a name always stands for the same
// content. Nothing for a "<commit id>:<path>" that is not there.
using ObjectCache = std::map<std::string, std::optional<std::string>>;

// git in one worktree, optionally on an index of its own (GIT_INDEX_FILE), every run limited.
class Plumbing {
 public:
  Plumbing(const std::filesystem::path& worktree, std::chrono::nanoseconds limit,
           std::optional<std::filesystem::path> index = std::nullopt);

  // The trimmed output of a run that must succeed.
  Result<std::string, GitRunError> run(std::vector<std::string> args,
                                       std::optional<std::string_view> input = std::nullopt,
                                       EnvList env = {}, EnvList config = {}) const;
  // The output as git wrote it, byte for byte.
  Result<std::string, GitRunError> run_raw(std::vector<std::string> args,
                                           std::optional<std::string_view> input = std::nullopt,
                                           EnvList env = {}) const;

  // What git did, whatever its exit code.
  Result<platform::ProcessOutput, GitRunError> run_any(std::vector<std::string> args) const;

  Result<std::vector<TreeChange>, GitRunError> changes(std::string_view from,
                                                       std::string_view to) const;
  // The changes of several commits, each against the commit given beside it (from, to), or,
  // for a root commit, an empty `from`, against the empty tree; in the order asked, one run for
  // all of them. `to` is a full commit id.
  Result<std::vector<std::vector<TreeChange>>, GitRunError> commit_changes(
      const std::vector<std::pair<std::string, std::string>>& pairs) const;
  // The content of each object named (an id, or "<commit>:<path>"), in order; nothing for one
  // that does not exist. One run for all of them, none when the shared cache has them all.
  Result<std::vector<std::optional<std::string>>, GitRunError> objects(
      const std::vector<std::string>& names) const;
  // Reads the objects named into the shared cache (nothing without one), in one run, none when
  // it has them all; for what a later step of the sync will ask `objects` for. Only names that
  // always stand for the same content are read.
  Result<void, GitRunError> prefetch(const std::vector<std::string>& names) const;
  // Writes each content as a blob, byte for byte (no filter), and gives their ids in order.
  Result<std::vector<std::string>, GitRunError> write_blobs(
      const std::vector<std::string>& contents) const;
  // Sets (or, for an absent entry, removes) index entries, in the order given.
  Result<void, GitRunError> set_index_entries(
      const std::vector<std::pair<std::string, TreeEntry>>& entries) const;
  // set_index_entries, then the file times of every entry refreshed from the worktree, in the
  // same run (a refresh finding files that differ, or a conflict, is no failure).
  Result<void, GitRunError> set_index_entries_and_refresh(
      const std::vector<std::pair<std::string, TreeEntry>>& entries) const;

  // Objects read (and blobs written) from now on are kept in `cache`, and taken from it; it
  // must outlive this object's runs.
  void share_objects(ObjectCache* cache) { cache_ = cache; }

  const std::string& worktree_text() const { return w_; }
  std::chrono::nanoseconds limit() const { return limit_; }

 private:
  GitCall call(std::vector<std::string> args, std::optional<std::string_view> input,
               EnvList env) const;
  // One cat-file run for the names, whatever the cache holds.
  Result<std::vector<std::optional<std::string>>, GitRunError> read_objects(
      const std::vector<const std::string*>& names) const;

  std::filesystem::path worktree_;
  std::string w_;
  std::chrono::nanoseconds limit_;
  std::optional<std::string> index_;
  ObjectCache* cache_ = nullptr;
};

// A lock file a git run of the sync may take (an index's, a ref's), and what becomes of it when
// the sync stops that run (at its limit, or cancelled). Such a git is ended outright on Windows,
// and after SIGTERM's grace on POSIX when it does not end in time: the lock it took stays, and
// would refuse the next sync and every commit of the agent (a commit takes the same locks) until
// it is old enough to count as stale. One that was not there before the run is that git's: the
// runs of the library that use the agent's index and branch all hold the agent's lock, and a
// lock already there would have failed the run at once instead of letting it overrun.
class StoppedRunLock {
 public:
  explicit StoppedRunLock(std::filesystem::path lock);
  // Removes the lock when the run was stopped and the lock is new since this object was made.
  void release_if_stopped(const GitRunError& failure) const;
  void release_if_stopped(const Result<platform::ProcessOutput, GitRunError>& run) const;

 private:
  void release() const;

  std::filesystem::path lock_;
  bool there_before_;
};

// A non-zero exit of a finished run as the error it stands for (TimedOut, or NonZeroExit with
// standard error, else standard output).
GitRunError run_failure(const platform::ProcessOutput& run);

}  // namespace orv::detail
