#include "common/sync/replay.hpp"

#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "common/file_io.hpp"
#include "common/git/child_env.hpp"
#include "common/settings_internal.hpp"
#include "common/sync/git_plumbing.hpp"
#include "common/sync/merge_text.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"

namespace orv::detail {
namespace {

namespace fs = std::filesystem;

// A commit object, read back.
struct CommitObject {
  std::string parent;  // the first parent; empty for a root commit
  std::string author_name, author_email, author_date;
  std::string encoding;
  std::string message;  // byte for byte, as stored
};

std::optional<CommitObject> parse_commit(std::string_view raw) {
  CommitObject commit;
  const std::size_t end = raw.find("\n\n");
  std::string_view headers = raw.substr(0, end);
  commit.message = end == std::string_view::npos ? std::string() : std::string(raw.substr(end + 2));
  while (!headers.empty()) {
    const std::size_t eol = headers.find('\n');
    const std::string_view line = headers.substr(0, eol);
    headers = eol == std::string_view::npos ? std::string_view() : headers.substr(eol + 1);
    if (line.starts_with("parent ") && commit.parent.empty()) {
      commit.parent = std::string(line.substr(7));
    } else if (line.starts_with("author ")) {
      // "author Name <email> 1700000000 +0100"
      const std::string_view rest = line.substr(7);
      const std::size_t open = rest.find('<');
      const std::size_t close = rest.rfind('>');
      if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
      }
      std::string_view name = rest.substr(0, open);
      while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
      commit.author_name = std::string(name);
      commit.author_email = std::string(rest.substr(open + 1, close - open - 1));
      std::string_view date = rest.substr(close + 1);
      while (!date.empty() && date.front() == ' ')
        date.remove_prefix(1);
      commit.author_date = "@" + std::string(date);
    } else if (line.starts_with("encoding ")) {
      commit.encoding = std::string(line.substr(9));
    }
  }
  return commit;
}

// One path both sides changed whose content is merged line by line.
struct TextMerge {
  std::string path;
  std::string mode;
  TreeEntry base, ours, theirs;
};

class Replay {
 public:
  Replay(const fs::path& worktree, const fs::path& git_dir, std::chrono::nanoseconds limit)
      : index_(git_dir / "orv-replay-index"), git_dir_(git_dir), git_(worktree, limit, index_) {
    std::error_code ignored;
    fs::remove(index_, ignored);  // left by a host killed during a replay
  }
  ~Replay() {
    std::error_code ignored;
    fs::remove(index_, ignored);
    fs::remove(fs::path(index_) += ".lock", ignored);
  }
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  Result<void, GitRunError> read(std::string_view tip) {
    if (auto read = git_.run({"read-tree", std::string(tip)}); !read) {
      return unexpected(std::move(read).error());
    }
    return refuse_what_this_system_cannot_hold();
  }

  Result<Replayed, GitRunError> run(std::string_view onto, const std::vector<ReplayCommit>& commits,
                                    ObjectCache& objects) {
    git_.share_objects(&objects);
    Replayed result;
    result.tip = std::string(onto);
    if (auto read = this->read(result.tip); !read) return unexpected(std::move(read).error());
    if (commits.empty()) return result;
    // Every commit's own changes, and the remote's since the first one's parent, in one run;
    // the remote's since a later commit's parent need the replay before it.
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& commit : commits)
      pairs.emplace_back(commit.parent, commit.id);
    const bool first_onto_parent = !commits.front().parent.empty();
    if (first_onto_parent) pairs.emplace_back(commits.front().parent, result.tip);
    auto changes = git_.commit_changes(pairs);
    if (!changes) return unexpected(std::move(changes).error());
    std::optional<std::vector<TreeChange>> remote_first;
    if (first_onto_parent) remote_first = std::move(changes->back());

    // The commits, with what the first one's replay and the move after it read: the remote's
    // files, and the three sides of each file both changed.
    std::vector<std::string> names;
    for (const auto& commit : commits)
      names.push_back(commit.id);
    if (remote_first) add_first_reads(commits.front().id, changes->front(), *remote_first, names);
    if (auto read = git_.prefetch(names); !read) return unexpected(std::move(read).error());
    names.resize(commits.size());
    auto raw = git_.objects(names);
    if (!raw) return unexpected(std::move(raw).error());
    for (std::size_t i = 0; i < commits.size(); ++i) {
      std::optional<CommitObject> commit;
      if ((*raw)[i]) commit = parse_commit(*(*raw)[i]);
      if (!commit || commit->parent != commits[i].parent) {
        return unexpected(GitRunError::non_zero_exit("cannot read commit " + commits[i].id));
      }
      auto next =
          apply(*commit, commits[i].id, (*changes)[i],
                i == 0 ? std::move(remote_first) : std::nullopt, result.tip, result.clashes);
      if (!next) return unexpected(std::move(next).error());
      result.tip = std::move(*next);
    }
    return result;
  }

 private:
  // A remote's tree whose paths this system cannot hold as written is refused as git refuses one
  // it cannot check out: on Windows a name with a backslash or a colon, "aux.md" or "notes.md."
  // would have the worktree's move write another file, or one outside the worktree, and a git
  // whose core.protectNTFS is off lets them through. In git's words, so that the record names
  // the path.
  Result<void, GitRunError> refuse_what_this_system_cannot_hold() {
    if (!platform::restricts_file_names()) return {};
    auto listed = git_.run_raw({"ls-files", "-z"});
    if (!listed) return unexpected(std::move(listed).error());
    std::string_view paths(*listed);
    while (!paths.empty()) {
      const std::size_t end = paths.find('\0');
      const std::string_view path = paths.substr(0, end);
      if (!path.empty() && !platform::worktree_can_hold(path)) {
        return unexpected(
            GitRunError::non_zero_exit("error: invalid path '" + std::string(path) + "'\n", 128));
      }
      if (end == std::string_view::npos) break;
      paths.remove_prefix(end + 1);
    }
    return {};
  }

  // The objects a replay of `mine` onto `theirs` reads, and the files of the remote's that the
  // worktree then takes: asked for with the commits, so that neither needs a run of its own.
  static void add_first_reads(const std::string& commit, const std::vector<TreeChange>& mine,
                              const std::vector<TreeChange>& theirs,
                              std::vector<std::string>& names) {
    std::map<std::string, const TreeChange*> agent;
    for (const auto& change : mine)
      agent.emplace(change.path, &change);
    std::set<std::string> attribute_dirs;
    for (const auto& change : theirs) {
      const TreeEntry& o = change.after;
      if (o.regular_file() || o.mode == "120000") names.push_back(o.oid);
      const auto found = agent.find(change.path);
      if (found == agent.end()) continue;
      const TreeEntry& b = found->second->before;
      const TreeEntry& t = found->second->after;
      // The files merge_texts merges line by line (see apply).
      if (!o.regular_file() || !t.regular_file() || (b.present() && !b.regular_file()) ||
          o.oid == t.oid || (b.present() && (o.oid == b.oid || t.oid == b.oid))) {
        continue;
      }
      names.push_back(b.present() ? b.oid : kEmptyBlob);
      names.push_back(t.oid);
      attribute_dirs.insert("");
      for (auto& dir : parent_dirs(change.path))
        attribute_dirs.insert(std::move(dir));
    }
    for (const auto& dir : attribute_dirs) {
      names.push_back(commit + ":" + (dir.empty() ? "" : dir + "/") + ".gitattributes");
    }
  }

  // Applies one commit's changes (against its first parent: `mine`) onto `tip`, whose changes
  // against the same parent are `theirs` when known; the new commit's id.
  Result<std::string, GitRunError> apply(const CommitObject& commit, const std::string& id,
                                         const std::vector<TreeChange>& mine,
                                         std::optional<std::vector<TreeChange>> theirs,
                                         const std::string& tip,
                                         std::vector<std::string>& clashes) {
    // A root commit brings its whole tree: its changes against the empty tree.
    static const std::string kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
    const std::string base = commit.parent.empty() ? kEmptyTree : commit.parent;
    if (!theirs) {
      auto changes = git_.changes(base, tip);
      if (!changes) return unexpected(std::move(changes).error());
      theirs = std::move(*changes);
    }
    std::map<std::string, TreeChange> remote;
    for (auto& change : *theirs)
      remote.emplace(change.path, std::move(change));

    std::vector<std::pair<std::string, TreeEntry>> removals, sets;
    std::vector<TextMerge> merges;
    std::set<std::string> changed_by_agent;
    for (const TreeChange& change : mine)
      changed_by_agent.insert(change.path);
    // Files the remote moved unchanged (deleted here, the same content added there): a change of
    // the agent's to the old name follows the file to its new one.
    std::map<std::string, std::string> moved_to;
    for (const auto& [path, change] : remote) {
      if (!change.before.present() && change.after.regular_file() &&
          !changed_by_agent.contains(path)) {
        moved_to.emplace(change.after.oid, path);
      }
    }
    for (const TreeChange& change : mine) {
      const TreeEntry& b = change.before;
      const TreeEntry& t = change.after;
      const auto found = remote.find(change.path);
      if (found != remote.end() && !found->second.after.present() && b.regular_file() &&
          t.regular_file()) {
        if (auto to = moved_to.find(b.oid); to != moved_to.end()) {
          sets.emplace_back(to->second, t);
          moved_to.erase(to);
          continue;
        }
      }
      const TreeEntry o = found == remote.end() ? b : found->second.after;
      if (o == t) continue;  // the tip has it already
      if (o == b || !t.present() || !o.present()) {
        // Only the agent changed it, or one side deleted it: the agent's version.
        (t.present() ? sets : removals).emplace_back(change.path, t);
        continue;
      }
      const bool files = o.regular_file() && t.regular_file() && (!b.present() || b.regular_file());
      if (!files) {
        sets.emplace_back(change.path, t);
        continue;
      }
      // Both changed a file: the content and the executable bit each taken from the side
      // that changed it, the agent's where both did.
      const std::string mode = (b.present() && t.mode == b.mode) ? o.mode : t.mode;
      if (t.oid == o.oid || (b.present() && t.oid == b.oid)) {
        sets.emplace_back(change.path, TreeEntry{mode, t.oid == b.oid ? o.oid : t.oid});
      } else if (b.present() && o.oid == b.oid) {
        sets.emplace_back(change.path, TreeEntry{mode, t.oid});
      } else {
        merges.push_back({change.path, mode, b, o, t});
      }
    }
    if (auto merged = merge_texts(merges, id); merged) {
      sets.insert(sets.end(), merged->begin(), merged->end());
    } else {
      return unexpected(std::move(merged).error());
    }

    // A path the remote brought that is a file where the agent's result has a directory, or
    // the other way round: the agent's stays, the remote's is left out of the tip.
    std::set<std::string> agent_files, agent_dirs;
    for (const auto& [path, entry] : sets) {
      agent_files.insert(path);
      for (auto& dir : parent_dirs(path))
        agent_dirs.insert(std::move(dir));
    }
    for (const auto& [path, change] : remote) {
      if (!change.after.present() || changed_by_agent.contains(path)) continue;
      bool clash = agent_dirs.contains(path);
      for (const auto& dir : parent_dirs(path))
        clash = clash || agent_files.contains(dir);
      if (!clash) continue;
      removals.emplace_back(path, TreeEntry{});
      clashes.push_back(path);
    }

    removals.insert(removals.end(), sets.begin(), sets.end());
    if (auto set = git_.set_index_entries(removals); !set)
      return unexpected(std::move(set).error());
    auto tree = git_.run({"write-tree"});
    if (!tree) return unexpected(std::move(tree).error());

    EnvList env = {{"GIT_AUTHOR_NAME", commit.author_name},
                   {"GIT_AUTHOR_EMAIL", commit.author_email},
                   {"GIT_AUTHOR_DATE", commit.author_date},
                   {"GIT_COMMITTER_NAME", std::string(kCommitterName)},
                   {"GIT_COMMITTER_EMAIL", std::string(kCommitterEmail)}};
    EnvList config = {{"commit.gpgSign", "false"},
                      {"i18n.commitEncoding", commit.encoding.empty() ? "UTF-8" : commit.encoding}};
    // commit-tree stores the message as given: the agent's, byte for byte.
    return git_.run({"commit-tree", *tree, "-p", tip, "-F", "-"}, commit.message, std::move(env),
                    std::move(config));
  }

  // Settles the files both sides changed; their new entries.
  Result<std::vector<std::pair<std::string, TreeEntry>>, GitRunError> merge_texts(
      const std::vector<TextMerge>& merges, const std::string& commit) {
    std::vector<std::pair<std::string, TreeEntry>> entries;
    if (merges.empty()) return entries;
    // The blobs of every side, and the agent's .gitattributes files along each path. They are
    // read by the library, never handed to git: whatever they say (a remote may have put them
    // there) can only make a file taken whole from the agent's side instead of merged by line;
    // no driver runs and no byte of either side is converted.
    std::vector<std::string> names;
    std::set<std::string> attribute_dirs = {""};
    for (const auto& m : merges) {
      names.push_back(m.base.present() ? m.base.oid : kEmptyBlob);
      names.push_back(m.ours.oid);
      names.push_back(m.theirs.oid);
      for (auto& dir : parent_dirs(m.path))
        attribute_dirs.insert(std::move(dir));
    }
    for (const auto& dir : attribute_dirs) {
      names.push_back(commit + ":" + (dir.empty() ? "" : dir + "/") + ".gitattributes");
    }
    auto contents = git_.objects(names);
    if (!contents) return unexpected(std::move(contents).error());
    std::map<std::string, std::string> attribute_files;
    std::size_t at = merges.size() * 3;
    for (const auto& dir : attribute_dirs) {
      if (const auto& text = (*contents)[at++]) attribute_files[dir] = *text;
    }

    std::vector<std::string> texts;
    std::vector<std::size_t> merged_of;  // which merge each text settles
    for (std::size_t i = 0; i < merges.size(); ++i) {
      const auto& m = merges[i];
      const std::string base = (*contents)[3 * i].value_or("");
      const std::string ours = (*contents)[3 * i + 1].value_or("");
      const std::string theirs = (*contents)[3 * i + 2].value_or("");
      std::optional<std::string> settled;
      if (!looks_binary(base) && !looks_binary(ours) && !looks_binary(theirs) &&
          !attributes_keep_whole(m.path, attribute_files)) {
        settled = merge_text(base, ours, theirs);
      }
      if (!settled) {
        entries.emplace_back(m.path, TreeEntry{m.mode, m.theirs.oid});
        continue;
      }
      texts.push_back(std::move(*settled));
      merged_of.push_back(i);
    }
    auto ids = git_.write_blobs(texts);
    if (!ids) return unexpected(std::move(ids).error());
    for (std::size_t k = 0; k < ids->size(); ++k) {
      entries.emplace_back(merges[merged_of[k]].path,
                           TreeEntry{merges[merged_of[k]].mode, (*ids)[k]});
    }
    return entries;
  }

  // The three versions merged by git's own line merge, then every conflict settled; nothing
  // when that cannot be done (the agent's version is then taken whole).
  std::optional<std::string> merge_text(const std::string& base, const std::string& ours,
                                        const std::string& theirs) {
    const fs::path dir = git_dir_;
    const fs::path files[3] = {dir / "orv-merge-ours", dir / "orv-merge-base",
                               dir / "orv-merge-theirs"};
    const std::string* bytes[3] = {&ours, &base, &theirs};
    std::optional<std::string> settled;
    bool written = true;
    for (int i = 0; i < 3 && written; ++i)
      written = replace_file(files[i], *bytes[i], {.durable = false}).has_value();
    if (written) {
      const int marker = marker_size_for(base, ours, theirs);
      auto run = git_.run_any(
          {"merge-file", "-p", "--diff3", "--marker-size=" + std::to_string(marker), "-L", "remote",
           "-L", "base", "-L", "agent", platform::path_to_utf8_lossy(files[0]),
           platform::path_to_utf8_lossy(files[1]), platform::path_to_utf8_lossy(files[2])});
      // Its exit code is the number of conflicts (capped at 127); a negative one, an error.
      if (run && !run->timed_out && run->exit_code >= 0 && run->exit_code < 128) {
        settled = run->exit_code == 0 ? std::optional<std::string>(run->out)
                                      : settle_conflicts(run->out, marker);
      }
    }
    std::error_code ignored;
    for (const auto& f : files)
      fs::remove(f, ignored);
    return settled;
  }

  static constexpr const char* kEmptyBlob = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";

  fs::path index_;
  fs::path git_dir_;
  Plumbing git_;
};

}  // namespace

Result<Replayed, GitRunError> replay_commits(const fs::path& worktree, const fs::path& git_dir,
                                             std::string_view onto,
                                             const std::vector<ReplayCommit>& commits,
                                             std::chrono::nanoseconds limit, ObjectCache& objects) {
  Replay replay(worktree, git_dir, limit);
  return replay.run(onto, commits, objects);
}

Result<void, GitRunError> check_tree_readable(const fs::path& worktree, const fs::path& git_dir,
                                              std::string_view tip,
                                              std::chrono::nanoseconds limit) {
  Replay replay(worktree, git_dir, limit);
  return replay.read(tip);
}

}  // namespace orv::detail
