// The agent's memory survives a host killed at any point of a sync that has to replay its
// commits: another clone pushed to the agent's branch first, the agent has two unpushed commits
// and uncommitted work (an edit, a deletion, a new file, an ignored file, an empty directory),
// and a host commits one more payload. The host is killed before and after each git run of that
// commit and its sync, whatever those runs are (a wrapper counts them), and the store is then
// used again in two ways. Every file the agent committed must be at the tip, every uncommitted
// change as the agent left it, and everything pushed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "reliability/driver_process.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;
using testing::path_text;

enum class When { Before, After };
enum class Recovery {
  CommitThenSync,  // write a file anew, commit it, sync
  SyncThenCommit,  // write a file anew, sync, commit it
};

// The git command of a logged command line ("-c k=v -C <dir> update-ref ..." gives "update-ref").
std::string git_command(const std::string& line) {
  std::istringstream words(line);
  for (std::string word; words >> word;) {
    if (word == "-c" || word == "-C") {
      words >> word;
      continue;
    }
    return word;
  }
  return "";
}

// Removes a tree that git wrote: its objects are read-only, which on Windows keeps them from
// being deleted.
void remove_tree(const fs::path& root) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    std::error_code ignored;
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  }
  fs::remove_all(root);
}

// One agent store in the state of the scenario. Built once, kept as a copy, and put back from
// the copy for each case: the store's files name their own absolute paths, so the copy goes back
// to where it was made.
class Scenario {
 public:
  Scenario() {
    build();
    for (const char* part : kParts) {
      fs::copy(home_ / part, home_ / (std::string("kept-") + part),
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }

  void restore() {
    for (const char* part : kParts) {
      remove_tree(home_ / part);
      fs::copy(home_ / (std::string("kept-") + part), home_ / part,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }

 private:
  static constexpr const char* kParts[] = {"home", "remote.git", "elsewhere"};

  void build() {
    remote_ = home_ / "remote.git";
    git({"init", "-q", "--bare", path_text(remote_)});
    EXPECT_TRUE(testing::save_enabled_sync(path_text(remote_)));
    auto worktree = ensure_worktree("quill");
    EXPECT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
    write("base.md", "base\n");
    write("tracked.md", "tracked\n");
    write("gone.md", "gone\n");
    write(".gitignore", "*.log\n");
    commit({"base.md", "tracked.md", "gone.md", ".gitignore"}, "base");  // pushed
    set_state(SyncState::Declined);
    write("one.md", "one\n");
    commit({"one.md"}, "one");
    write("b.md", "b old\n");
    commit({"b.md"}, "b");
    set_state(SyncState::Enabled);
    testing::push_from_another_clone(remote_, "a-quill", home_ / "elsewhere", "other.md", "other\n",
                                     "elsewhere");
    elsewhere_ = git({"-C", path_text(remote_), "rev-parse", "a-quill"});
    // What the agent has not committed.
    write("tracked.md", "tracked, changed\n");
    fs::remove(worktree_ / "gone.md");
    write("scratch.md", "scratch\n");
    write("x.log", "mine log\n");
    fs::create_directories(worktree_ / "drafts");
  }

 public:
  // Runs the host (one payload commit and its sync) with every git run counted, killing it
  // before or after run `kill_at` (0: never): the fake git stops there and says so, and the
  // test ends the host (SIGKILL, TerminateProcess) while it waits for that git. The git
  // command of each run it started.
  std::vector<std::string> run_host(int kill_at, When when) {
    const fs::path counter = home_ / "git-runs";
    const fs::path stopped = home_ / "git-stopped";
    const fs::path commands = home_ / "git-commands";
    for (const auto& file : {counter, stopped, commands})
      fs::remove(file);
    std::vector<std::string> actions{testing::fake::count(counter),
                                     testing::fake::log_args(commands)};
    if (when == When::Before) actions.push_back(testing::fake::stop_at(kill_at, stopped));
    actions.push_back(testing::fake::try_real_git());
    if (when == When::After) actions.push_back(testing::fake::stop_at(kill_at, stopped));
    testing::FakeProgram wrapper("git", {{"", actions}});
    auto driver = reliability::start_driver({"quill", "1"}, home_.path(), "host");
    std::optional<int> status;
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (!(status = reliability::reap_if_ended(driver)) && !fs::exists(stopped) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
    }
    if (kill_at > 0) {
      EXPECT_FALSE(status) << "the host ended before git run " << kill_at << ": "
                           << reliability::describe_status(*status) << "\n"
                           << testing::read_file(driver.err);
      if (!status) {
        // Renamed into place whole; read until it holds the id, as a rename may still be
        // settling on Windows.
        long git_pid = 0;
        for (int attempt = 0; attempt < 500 && git_pid == 0; ++attempt) {
          const std::string text = testing::read_file(stopped);
          if (text.find('\n') != std::string::npos) git_pid = std::stol(text);
          if (git_pid == 0) std::this_thread::sleep_for(2ms);
        }
        testing::kill_process(driver.pid);
        status = reliability::reap(driver);
        EXPECT_TRUE(reliability::ended_by_kill(*status)) << reliability::describe_status(*status);
        // The git it waited for goes with it (its supervisor, its job), and must be gone before
        // the worktree is used again.
        EXPECT_TRUE(git_pid > 0 && testing::process_gone_soon(git_pid)) << git_pid;
      }
    } else {
      if (!status) status = reliability::reap(driver);
      EXPECT_EQ(reliability::read_report(driver).committed.size(), 1u)
          << testing::read_file(driver.err);
    }
    std::vector<std::string> runs;
    std::istringstream lines(testing::read_file(commands));
    for (std::string line; std::getline(lines, line);)
      runs.push_back(git_command(line));
    return runs;
  }

  void recover(Recovery how) {
    write("b.md", "b newest\n");
    if (how == Recovery::CommitThenSync) {
      commit({"b.md"}, "b again");
      sync();
    } else {
      sync();
      commit({"b.md"}, "b again");
    }
  }

  // Everything the agent made, where it belongs.
  void check() const {
    const std::string w = path_text(worktree_);
    EXPECT_EQ(git({"-C", w, "symbolic-ref", "HEAD"}), "refs/heads/a-quill");
    const fs::path git_dir =
        platform::path_from_utf8(git({"-C", w, "rev-parse", "--absolute-git-dir"}));
    for (const char* left : {"rebase-merge", "rebase-apply", "orv-sync-journal"}) {
      EXPECT_FALSE(fs::exists(git_dir / left)) << left;
    }
    EXPECT_EQ(
        testing::run_command({"git", "-C", w, "merge-base", "--is-ancestor", elsewhere_, "a-quill"})
            .exit_code,
        0)
        << "the remote's commit is in the branch's history";
    // Committed: at the tip, and in the worktree as committed.
    const std::pair<const char*, const char*> committed[] = {{"base.md", "base\n"},
                                                             {"one.md", "one\n"},
                                                             {"b.md", "b newest\n"},
                                                             {"other.md", "other\n"},
                                                             {".gitignore", "*.log\n"}};
    for (const auto& [name, content] : committed) {
      EXPECT_EQ(show(name), content) << name << " at the tip";
      EXPECT_EQ(testing::read_file(worktree_ / name), content) << name << " in the worktree";
    }
    EXPECT_EQ(show("tracked.md"), "tracked\n");
    EXPECT_EQ(show("gone.md"), "gone\n");
    // The host's payload, once written: committed or not, its bytes are the host's.
    if (fs::exists(worktree_ / "payload-commit.md")) {
      EXPECT_EQ(testing::read_file(worktree_ / "payload-commit.md"), "commit 0\n");
    }
    if (auto at_tip = show("payload-commit.md"); !at_tip.empty()) {
      EXPECT_EQ(at_tip, "commit 0\n");
    }
    // Not committed: as the agent left it.
    EXPECT_EQ(testing::read_file(worktree_ / "tracked.md"), "tracked, changed\n");
    EXPECT_FALSE(fs::exists(worktree_ / "gone.md"));
    EXPECT_EQ(testing::read_file(worktree_ / "scratch.md"), "scratch\n");
    EXPECT_EQ(testing::read_file(worktree_ / "x.log"), "mine log\n");
    EXPECT_TRUE(fs::is_directory(worktree_ / "drafts"));
    // Pushed.
    EXPECT_EQ(git({"-C", w, "rev-parse", "a-quill"}),
              git({"-C", path_text(remote_), "rev-parse", "a-quill"}));
    EXPECT_EQ(git({"-C", w, "stash", "list"}), "");
  }

 private:
  void write(const std::string& name, const std::string& content) {
    testing::write_file(worktree_ / name, content);
  }
  void commit(const std::vector<std::string>& paths, const std::string& message) {
    auto made = commit_agent_payload("quill", paths, message, CommitOptions{});
    ASSERT_TRUE(made) << made.error().debug();
  }
  void sync() {
    auto synced = sync_agent_branch("quill", SyncOptions{.ignore_backoff = true});
    ASSERT_TRUE(synced) << synced.error().debug();
    EXPECT_TRUE(synced->succeeded()) << synced->failure_reason;
  }
  static void set_state(SyncState state) {
    ASSERT_TRUE(update_sync_settings([state](SyncSettings& s) { s.state = state; }));
  }
  std::string show(const std::string& name) const {
    return testing::run_command({"git", "-C", path_text(remote_), "show", "a-quill:" + name}).out;
  }

  testing::IsolatedHome home_;
  fs::path remote_;
  fs::path worktree_;
  std::string elsewhere_;
};

// The git runs (numbered from 1) the host is killed at. On POSIX, every one, each recovered both
// ways. Under Wine each run costs ten times as much (a process start, and the git bridge):
// there, every run from the branch's move on (the move, the worktree following it, the push),
// and one point of each step before it: the payload's commit, the fetch, the first and the last
// run of the replay (what the runs between those leave behind is the same as at their
// neighbours: the replay's private index and unreferenced objects, the branch unmoved); and
// each point is recovered one of the two ways, in turn.
std::vector<int> kill_points(const std::vector<std::string>& runs, Recovery how) {
  std::vector<int> points;
  const int count = static_cast<int>(runs.size());
  if (!testing::running_under_wine()) {
    for (int at = 1; at <= count; ++at)
      points.push_back(at);
    return points;
  }
  const auto first = [&](const std::string& command) {
    const auto found = std::find(runs.begin(), runs.end(), command);
    return found == runs.end() ? 0 : static_cast<int>(found - runs.begin()) + 1;
  };
  const auto last = [&](const std::string& command) {
    const auto found = std::find(runs.rbegin(), runs.rend(), command);
    return found == runs.rend() ? 0 : static_cast<int>(runs.rend() - found);
  };
  const int move = first("update-ref");
  for (const int at : {first("commit"), first("fetch"), first("read-tree"), last("commit-tree")}) {
    if (at > 0 && (move == 0 || at < move)) points.push_back(at);
  }
  EXPECT_GT(move, 0) << "the sync moved the branch";
  for (int at = std::max(move, 1); move > 0 && at <= count; ++at)
    points.push_back(at);
  std::vector<int> taken;
  for (std::size_t i = 0; i < points.size(); ++i) {
    if (i % 2 == (how == Recovery::CommitThenSync ? 0u : 1u)) taken.push_back(points[i]);
  }
  return taken;
}

struct Shard {
  When when;
  Recovery how;
};

void PrintTo(const Shard& shard, std::ostream* out) {
  *out << (shard.when == When::Before ? "before" : "after") << " each run, then "
       << (shard.how == Recovery::CommitThenSync ? "commit and sync" : "sync and commit");
}

class SyncKill : public ::testing::TestWithParam<Shard> {};

TEST_P(SyncKill, NothingIsLostWhereverTheHostIsKilled) {
  const Shard shard = GetParam();
  Scenario scenario;
  const std::vector<std::string> runs = scenario.run_host(0, shard.when);
  scenario.recover(shard.how);
  scenario.check();
  ASSERT_GT(runs.size(), 5u) << "the wrapper saw the host's git runs";
  std::string listed;
  for (std::size_t at = 0; at < runs.size(); ++at)
    listed += " " + std::to_string(at + 1) + ":" + runs[at];
  std::cout << "the host's git runs:" << listed << "\n";
  for (const int at : kill_points(runs, shard.how)) {
    if (::testing::Test::HasFailure()) break;
    SCOPED_TRACE("killed " + std::string(shard.when == When::Before ? "before" : "after") +
                 " git run " + std::to_string(at) + " of " + std::to_string(runs.size()) + " (" +
                 runs[at - 1] + ")");
    scenario.restore();
    scenario.run_host(at, shard.when);
    scenario.recover(shard.how);
    scenario.check();
  }
}

INSTANTIATE_TEST_SUITE_P(Points, SyncKill,
                         ::testing::Values(Shard{When::Before, Recovery::CommitThenSync},
                                           Shard{When::Before, Recovery::SyncThenCommit},
                                           Shard{When::After, Recovery::CommitThenSync},
                                           Shard{When::After, Recovery::SyncThenCommit}),
                         [](const auto& info) {
                           return std::string(info.param.when == When::Before ? "Before"
                                                                              : "After") +
                                  (info.param.how == Recovery::CommitThenSync ? "CommitThenSync"
                                                                              : "SyncThenCommit");
                         });

}  // namespace
}  // namespace orv
