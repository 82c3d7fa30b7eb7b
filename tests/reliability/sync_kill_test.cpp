// The agent's memory survives a host killed at any point of a sync that has to replay its
// commits: another clone pushed to the agent's branch first, the agent has two unpushed commits
// and uncommitted work (an edit, a deletion, a new file, an ignored file, an empty directory),
// and a host commits one more payload. The host is killed before and after each git run of that
// commit and its sync, whatever those runs are (a wrapper counts them), and the store is then
// used again in two ways. Every file the agent committed must be at the tip, every uncommitted
// change as the agent left it, and everything pushed.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "reliability/driver_process.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::git;

enum class When { Before, After };
enum class Recovery {
  CommitThenSync,  // write a file anew, commit it, sync
  SyncThenCommit,  // write a file anew, sync, commit it
};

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
      fs::remove_all(home_ / part);
      fs::copy(home_ / (std::string("kept-") + part), home_ / part,
               fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
  }

 private:
  static constexpr const char* kParts[] = {"home", "remote.git", "elsewhere"};

  void build() {
    remote_ = home_ / "remote.git";
    git({"init", "-q", "--bare", remote_.string()});
    EXPECT_TRUE(testing::save_enabled_sync(remote_.string()));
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
    testing::push_from_another_clone(remote_, "a-quill", home_ / "elsewhere", "other.md",
                                     "other\n", "elsewhere");
    elsewhere_ = git({"-C", remote_.string(), "rev-parse", "a-quill"});
    // What the agent has not committed.
    write("tracked.md", "tracked, changed\n");
    fs::remove(worktree_ / "gone.md");
    write("scratch.md", "scratch\n");
    write("x.log", "mine log\n");
    fs::create_directories(worktree_ / "drafts");
  }

 public:
  // Runs the host (one payload commit and its sync) with every git run counted, killing it
  // before or after run `kill_at` (0: never). The number of runs it started.
  int run_host(int kill_at, When when) {
    const fs::path counter = home_ / "git-runs";
    fs::remove(counter);
    testing::FakeProgram wrapper(
        "git", "n=$(( $(cat '" + counter.string() + "' 2>/dev/null || echo 0) + 1 ))\n" +
                   "echo $n > '" + counter.string() + "'\n" +
                   "if [ $n = " + std::to_string(kill_at) + " ] && [ " +
                   (when == When::Before ? "1" : "0") +
                   " = 1 ]; then kill -9 $PPID; sleep 5; exit 1; fi\n"
                   "\"$REAL_GIT\" \"$@\"; rc=$?\n"
                   "if [ $n = " + std::to_string(kill_at) + " ]; then kill -9 $PPID; sleep 5; fi\n"
                   "exit $rc\n");
    auto driver = reliability::start_driver({"quill", "1"}, home_.path(), "host");
    const int status = reliability::reap(driver.pid);
    if (kill_at > 0) {
      EXPECT_TRUE(WIFSIGNALED(status)) << reliability::describe_status(status);
    } else {
      EXPECT_EQ(reliability::read_report(driver).committed.size(), 1u)
          << testing::read_file(driver.err);
    }
    const std::string runs = testing::read_file(counter);
    return runs.empty() ? 0 : std::stoi(runs);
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
    const std::string w = worktree_.string();
    EXPECT_EQ(git({"-C", w, "symbolic-ref", "HEAD"}), "refs/heads/a-quill");
    const fs::path git_dir = git({"-C", w, "rev-parse", "--absolute-git-dir"});
    for (const char* left : {"rebase-merge", "rebase-apply", "orv-sync-journal"}) {
      EXPECT_FALSE(fs::exists(git_dir / left)) << left;
    }
    EXPECT_EQ(testing::run_command({"git", "-C", w, "merge-base", "--is-ancestor", elsewhere_,
                                    "a-quill"})
                  .exit_code,
              0)
        << "the remote's commit is in the branch's history";
    // Committed: at the tip, and in the worktree as committed.
    const std::pair<const char*, const char*> committed[] = {
        {"base.md", "base\n"}, {"one.md", "one\n"}, {"b.md", "b newest\n"},
        {"other.md", "other\n"}, {".gitignore", "*.log\n"}};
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
              git({"-C", remote_.string(), "rev-parse", "a-quill"}));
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
    return testing::run_command({"git", "-C", remote_.string(), "show", "a-quill:" + name}).out;
  }

  testing::IsolatedHome home_;
  fs::path remote_;
  fs::path worktree_;
  std::string elsewhere_;
};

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
  const int runs = scenario.run_host(0, shard.when);
  scenario.recover(shard.how);
  scenario.check();
  ASSERT_GT(runs, 5) << "the wrapper saw the host's git runs";
  for (int at = 1; at <= runs && !::testing::Test::HasFailure(); ++at) {
    SCOPED_TRACE("killed " + std::string(shard.when == When::Before ? "before" : "after") +
                 " git run " + std::to_string(at) + " of " + std::to_string(runs));
    scenario.restore();
    scenario.run_host(at, shard.when);
    scenario.recover(shard.how);
    scenario.check();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Points, SyncKill,
    ::testing::Values(Shard{When::Before, Recovery::CommitThenSync},
                      Shard{When::Before, Recovery::SyncThenCommit},
                      Shard{When::After, Recovery::CommitThenSync},
                      Shard{When::After, Recovery::SyncThenCommit}),
    [](const auto& info) {
      return std::string(info.param.when == When::Before ? "Before" : "After") +
             (info.param.how == Recovery::CommitThenSync ? "CommitThenSync" : "SyncThenCommit");
    });

}  // namespace
}  // namespace orv
