#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/limits.hpp"
#include "common/sync/agent_record.hpp"
#include "common/sync/fetch_probe.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/file_lock.hpp"
#include "platform/fs.hpp"
#include "platform/process_testing.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

using testing::git;
namespace fake = testing::fake;
namespace fs = std::filesystem;

// The git commands a log of fake::log_args holds, one per call, in order: the first argument of
// each line that is neither an option before the command (-C <dir>, -c <setting>) nor its value.
std::vector<std::string> git_commands(const fs::path& log) {
  std::vector<std::string> commands;
  std::istringstream lines(testing::read_file(log));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string word;
    while (words >> word && (word == "-C" || word == "-c")) {
      words >> word;
    }
    commands.push_back(word);
  }
  return commands;
}

bool ran(const std::vector<std::string>& commands, std::string_view command) {
  return std::find(commands.begin(), commands.end(), command) != commands.end();
}

// Makes a fake git that runs the real one for every call, logging each call's arguments to
// `log` first.
std::vector<testing::FakeRule> logging_real_git(const fs::path& log) {
  return {{"", {fake::log_args(log), fake::run_real_git()}}};
}

// Puts an executable hook into a bare repository, checked out by git with mode 100755: a file a
// Windows test writes has no executable bit, and the Linux git behind the Windows tests' bridge
// would not run it.
void install_hook(const fs::path& bare, const std::string& name, const std::string& body,
                  const fs::path& scratch_index) {
  testing::ScopedEnv index("GIT_INDEX_FILE", testing::path_text(scratch_index));
  const std::string git_dir = "--git-dir=" + testing::path_text(bare);
  auto blob = testing::run_command({"git", git_dir, "hash-object", "-w", "--stdin"}, body);
  ASSERT_EQ(blob.exit_code, 0) << blob.err;
  blob.out.erase(blob.out.find_last_not_of("\r\n") + 1);
  const std::string work_tree = "--work-tree=" + testing::path_text(bare / "hooks");
  git({git_dir, work_tree, "update-index", "--add", "--cacheinfo",
       "100755," + blob.out + "," + name});
  git({git_dir, work_tree, "checkout-index", "-f", "--", name});
  fs::remove(scratch_index);
}

// A home with sync enabled against a bare remote, and the worktree of quill.
class Sync : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = home_ / "remote.git";
    git({"init", "-q", "--bare", testing::path_text(remote_)});
    enable(testing::path_text(remote_));
    auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
  }
  void enable(const std::string& url) { ASSERT_TRUE(testing::save_enabled_sync(url)); }
  void commit(const std::string& name, const std::string& message) {
    testing::write_file(worktree_ / platform::path_from_utf8(name), message + "\n");
    auto committed = commit_agent_payload("quill", {name}, message);
    ASSERT_TRUE(committed) << committed.error().debug();
  }
  std::string remote_log() {
    auto log = testing::run_command(
        {"git", "-C", testing::path_text(remote_), "log", "--format=%s", "a-quill"});
    return log.exit_code == 0 ? log.out : std::string();
  }
  std::filesystem::path settings_file() const { return home_ / "home" / "settings.json"; }
  // Another clone of the remote commits `content` as `name` on a-quill and pushes it first; the
  // next sync has to rebase.
  void push_elsewhere(const std::string& name, const std::optional<std::string>& content,
                      const std::string& message) {
    testing::push_from_another_clone(remote_, "a-quill", home_ / "elsewhere", name, content,
                                     message);
  }

  testing::IsolatedHome home_;
  std::filesystem::path remote_;
  std::filesystem::path worktree_;
};

TEST_F(Sync, FirstAndSecondCommitsReachTheRemoteAndLeaveNoFailure) {
  commit("a.md", "first");
  EXPECT_EQ(remote_log(), "first\ninit: tracked seed\n");
  commit("b.md", "second");
  EXPECT_EQ(remote_log(), "second\nfirst\ninit: tracked seed\n");
  SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.consecutive_failures, 0u);
  EXPECT_EQ(record.last_failure_ts, std::nullopt);
  EXPECT_EQ(record.last_failure_reason, std::nullopt);
  EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
  EXPECT_EQ(record.state, SyncState::Enabled);
}

TEST_F(Sync, TheGateStopsSyncWithoutRunningGitOrWritingSettings) {
  const struct {
    const char* what;
    SyncState state;
    std::optional<std::string> retry;
  } cases[] = {
      {"declined", SyncState::Declined, std::nullopt},
      {"failing", SyncState::Failing, std::nullopt},
      {"unset", SyncState::Unset, std::nullopt},
      {"backing off", SyncState::Enabled, "9999-12-31T23:59:59Z"},
      {"backing off, not a timestamp", SyncState::Enabled, "A"},
  };
  for (const auto& c : cases) {
    SyncSettings record;
    record.state = c.state;
    record.remote_url = testing::path_text(remote_);
    record.next_retry_after_ts = c.retry;
    ASSERT_TRUE(save_sync_settings(record));
    const std::string before = testing::read_file(settings_file());
    auto log = home_ / "git-calls";
    std::filesystem::remove(log);
    {
      testing::FakeProgram wrapper("git", logging_real_git(log));
      sync_after_commit("a-quill", worktree_);
    }
    EXPECT_FALSE(std::filesystem::exists(log)) << c.what << ": " << testing::read_file(log);
    EXPECT_EQ(testing::read_file(settings_file()), before) << c.what;
  }
}

TEST_F(Sync, ABackOffThatHasPassedLetsTheSyncRun) {
  SyncSettings record = load_sync_settings();
  record.next_retry_after_ts = now_timestamp();
  ASSERT_TRUE(save_sync_settings(record));
  commit("a.md", "after back-off");
  EXPECT_EQ(remote_log(), "after back-off\ninit: tracked seed\n");
  EXPECT_EQ(load_sync_settings().next_retry_after_ts, std::nullopt);
}

TEST_F(Sync, AMissingRemoteIsOneCountedFailureWithAMinuteOfBackOff) {
  const std::string missing = testing::path_text(home_ / "missing.git");
  git({"-C", testing::path_text(worktree_), "remote", "set-url", "origin", missing});
  commit("a.md", "unreachable");
  SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.state, SyncState::Enabled);
  EXPECT_EQ(record.consecutive_failures, 1u) << "the failed fetch counts, once: no push follows";
  ASSERT_TRUE(record.last_failure_reason);
  EXPECT_EQ(record.last_failure_reason->rfind("nonzero: fatal: '" +
                                                  git_path_string(home_ / "missing.git") +
                                                  "' does not appear to be a git repository",
                                              0),
            0u)
      << *record.last_failure_reason;
  ASSERT_TRUE(record.last_failure_ts && record.next_retry_after_ts);
  EXPECT_EQ(*record.next_retry_after_ts, *add_seconds(*record.last_failure_ts, 60));
}

TEST_F(Sync, ARemoteThatSaysRepositoryNotFoundSwitchesToFailingAndSyncStops) {
  auto hook = remote_ / "hooks" / "pre-receive";
  install_hook(remote_, "pre-receive", "#!/bin/sh\necho 'Repository not found.' >&2\nexit 1\n",
               home_ / "hook-index");
  ASSERT_TRUE(fs::exists(hook));
  commit("a.md", "rejected");
  SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.state, SyncState::Failing);
  EXPECT_EQ(record.last_failure_reason, "remote-404");
  EXPECT_EQ(record.consecutive_failures, 0u);
  EXPECT_EQ(record.next_retry_after_ts, std::nullopt);

  std::filesystem::remove(hook);
  const std::string before = testing::read_file(settings_file());
  commit("b.md", "not synced");
  EXPECT_EQ(remote_log(), "");
  EXPECT_EQ(testing::read_file(settings_file()), before);
}

// A replay that fails is this branch's failure: the agent's own record counts it, the store-wide
// record and the other agents are untouched, and no push follows (it could only be refused).
TEST_F(Sync, AFailedReplayCountsOnceOnTheAgentsRecordAndIsNotFollowedByAPush) {
  commit("a.md", "first");  // the remote now has the branch, so the fetch succeeds
  push_elsewhere("other.md", "other\n", "elsewhere");  // and the branch must be replayed
  const auto log = home_ / "git-calls";
  testing::FakeProgram git(
      "git",
      {{"commit-tree",
        {fake::log_args(log), fake::err("error: commit-tree refused\n"), fake::exit_with(1)}},
       {"", {fake::log_args(log), fake::run_real_git()}}});
  testing::write_file(worktree_ / "b.md", "b\n");
  auto made = commit_agent_payload("quill", {"b.md"}, "second", CommitOptions{});
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_EQ(made->sync.failure_scope, FailureScope::Branch);
  EXPECT_EQ(made->sync.failure_reason, "nonzero: error: commit-tree refused");
  const auto state = detail::load_agent_sync_record("quill");
  EXPECT_EQ(state.consecutive_failures, 1u);
  EXPECT_EQ(state.last_failure_reason, "nonzero: error: commit-tree refused");
  ASSERT_TRUE(state.last_failure_ts && state.next_retry_after_ts);
  EXPECT_EQ(*state.next_retry_after_ts, *add_seconds(*state.last_failure_ts, 60));
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u) << "the remote is fine";
  const auto commands = git_commands(log);
  EXPECT_TRUE(ran(commands, "commit-tree")) << testing::read_file(log);
  EXPECT_FALSE(ran(commands, "push")) << "a push after a failed replay could only be refused";
  EXPECT_EQ(testing::read_file(worktree_ / "b.md"), "b\n");
  EXPECT_FALSE(std::filesystem::exists(worktree_ / "other.md")) << "the branch did not move";
}

TEST_F(Sync, SuccessAfterFailuresClearsTheFailureFieldsOnly) {
  SyncSettings record = load_sync_settings();
  record.consecutive_failures = 3;
  record.recovered_aborts = 7;
  record.last_failure_ts = "2020-01-01T00:00:00Z";
  record.last_failure_reason = "timeout";
  record.next_retry_after_ts = "2020-01-01T00:15:00Z";
  record.acked_ts = "2019-01-01T00:00:00Z";
  ASSERT_TRUE(save_sync_settings(record));
  commit("a.md", "recovered");
  SyncSettings after = load_sync_settings();
  EXPECT_EQ(after.consecutive_failures, 0u);
  EXPECT_EQ(after.last_failure_ts, std::nullopt);
  EXPECT_EQ(after.last_failure_reason, std::nullopt);
  EXPECT_EQ(after.next_retry_after_ts, std::nullopt);
  EXPECT_EQ(after.recovered_aborts, 7u);
  EXPECT_EQ(after.acked_ts, "2019-01-01T00:00:00Z");
  EXPECT_EQ(after.state, SyncState::Enabled);
}

TEST_F(Sync, AnInterruptedRebaseIsAbortedCountedAndTheSyncGoesOn) {
  const std::string git_dir =
      git({"-C", testing::path_text(worktree_), "rev-parse", "--absolute-git-dir"});
  std::filesystem::create_directories(platform::path_from_utf8(git_dir) / "rebase-merge");
  EXPECT_TRUE(gitdir_rebase_in_progress(worktree_));
  commit("a.md", "after recovery");
  EXPECT_EQ(load_sync_settings().recovered_aborts, 1u);
  EXPECT_EQ(remote_log(), "after recovery\ninit: tracked seed\n");
}

TEST_F(Sync, DivergedHistoriesAreRebasedEvenWithoutAGitIdentity) {
  commit("a.md", "first");
  // Another machine pushes to the same branch.
  auto other = home_ / "other";
  git({"clone", "-q", "-b", "a-quill", testing::path_text(remote_), testing::path_text(other)});
  testing::write_file(other / "c.md", "elsewhere\n");
  git({"-C", testing::path_text(other), "add", "c.md"});
  git({"-C", testing::path_text(other), "commit", "-q", "-m", "from elsewhere"});
  git({"-C", testing::path_text(other), "push", "-q", "origin", "a-quill"});

  // This machine has no identity of its own: the replay must still work.
  auto bare_config = home_ / "no-identity";
  testing::write_file(bare_config, "");
  testing::ScopedEnv global("GIT_CONFIG_GLOBAL", testing::path_text(bare_config));
  testing::ScopedEnv email("EMAIL", std::nullopt);
  commit("b.md", "second");
  EXPECT_EQ(remote_log(), "second\nfrom elsewhere\nfirst\ninit: tracked seed\n");
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
}

TEST_F(Sync, UncommittedWorkIsHandedBackAfterTheSync) {
  commit("tracked.md", "tracked");
  commit("gone.md", "gone");
  testing::write_file(worktree_ / "scratch.txt", "untracked\n");
  std::filesystem::create_directories(worktree_ / "notes");
  testing::write_file(worktree_ / "notes" / "deep.md", "untracked, in a new directory\n");
  testing::write_file(worktree_ / "tracked.md", "changed, not committed\n");
  std::filesystem::remove(worktree_ / "gone.md");
  push_elsewhere("other.md", "other\n", "elsewhere");  // the sync has to rebase

  commit("a.md", "payload");
  EXPECT_EQ(remote_log(), "payload\nelsewhere\ngone\ntracked\ninit: tracked seed\n");
  EXPECT_EQ(testing::read_file(worktree_ / "other.md"), "other\n");
  EXPECT_EQ(testing::read_file(worktree_ / "scratch.txt"), "untracked\n");
  EXPECT_EQ(testing::read_file(worktree_ / "notes" / "deep.md"), "untracked, in a new directory\n");
  EXPECT_EQ(testing::read_file(worktree_ / "tracked.md"), "changed, not committed\n");
  EXPECT_FALSE(std::filesystem::exists(worktree_ / "gone.md"));
  EXPECT_EQ(git({"-C", testing::path_text(worktree_), "stash", "list"}), "")
      << "nothing left aside";
  EXPECT_EQ(git({"-C", testing::path_text(worktree_), "status", "--porcelain"}),
            " D gone.md\n M tracked.md\n?? notes/\n?? scratch.txt");
}

TEST_F(Sync, WhenTheBranchAlreadyHasTheRemotesCommitsTheWorktreeIsLeftAlone) {
  commit("a.md", "first");
  testing::write_file(worktree_ / "draft.md", "being written\n");
  const auto log = home_ / "git-calls";
  {
    testing::FakeProgram wrapper("git", logging_real_git(log));
    commit("b.md", "second");
  }
  EXPECT_EQ(remote_log(), "second\nfirst\ninit: tracked seed\n");
  const std::string calls = testing::read_file(log);
  const auto commands = git_commands(log);
  EXPECT_TRUE(ran(commands, "push")) << calls;
  EXPECT_FALSE(ran(commands, "stash")) << calls;
  EXPECT_FALSE(ran(commands, "rebase")) << calls;
  EXPECT_EQ(testing::read_file(worktree_ / "draft.md"), "being written\n");
}

// A host stopped (cancel_git_runs, as on Ctrl-C) while its sync replays the branch: nothing of
// the agent's worktree has been touched, the branch has not moved, nothing is recorded.
TEST_F(Sync, ACancelledReplayLeavesTheBranchAndTheWorktreeAsTheyWere) {
  commit("tracked.md", "tracked");
  testing::write_file(worktree_ / "tracked.md", "changed, not committed\n");
  testing::write_file(worktree_ / "scratch.md", "untracked\n");
  push_elsewhere("other.md", "other\n", "elsewhere");
  const auto started = home_ / "replay-started";
  testing::FakeProgram slow_replay(
      "git",
      {{"commit-tree", {fake::write_file(started, ""), fake::sleep(std::chrono::seconds(60))}},
       {"", {fake::run_real_git()}}});
  std::thread canceller([&] {
    for (int i = 0; i < 3000 && !std::filesystem::exists(started); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    cancel_git_runs();
  });
  const std::string before = git({"-C", testing::path_text(worktree_), "rev-parse", "a-quill"});
  testing::write_file(worktree_ / "b.md", "b\n");
  ::testing::internal::CaptureStderr();
  auto made = commit_agent_payload("quill", {"b.md"}, "second", CommitOptions{});
  const std::string printed = ::testing::internal::GetCapturedStderr();
  canceller.join();
  platform::reset_cancellation_for_testing();
  ASSERT_TRUE(made) << made.error().debug();
  ASSERT_TRUE(made->sync.rebase.error) << printed;
  EXPECT_EQ(made->sync.rebase.error->kind(), GitRunError::Kind::Cancelled);
  EXPECT_FALSE(made->sync.push.ran) << "nothing runs after the cancellation";
  EXPECT_EQ(git({"-C", testing::path_text(worktree_), "rev-parse", "a-quill"}), made->commit_id);
  EXPECT_NE(made->commit_id, before);
  EXPECT_EQ(git({"-C", testing::path_text(worktree_), "symbolic-ref", "HEAD"}),
            "refs/heads/a-quill");
  EXPECT_EQ(testing::read_file(worktree_ / "tracked.md"), "changed, not committed\n");
  EXPECT_EQ(testing::read_file(worktree_ / "scratch.md"), "untracked\n");
  EXPECT_FALSE(std::filesystem::exists(worktree_ / "other.md"));
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u) << "a cancellation is no failure";
  EXPECT_EQ(detail::load_agent_sync_record("quill").consecutive_failures, 0u);
}

// A payload path checked while another host's sync still held the agent: that sync turned the
// file into a link (as a rebase onto a pushed commit can), and the bytes must not go through it.
// A sync whose remote still has the branch where this store saw it last does not fetch, and
// leaves FETCH_HEAD as the fetch would have: git's own, once the remote has moved on, differs
// only in the id. A remote that moved is fetched as before.
// The URL as git's fetch writes it into FETCH_HEAD: credentials left out, ".git" dropped.
TEST(FetchHead, UrlAsGitShowsIt) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"/srv/remote.git", "/srv/remote"},
      {"/srv/remote.git//", "/srv/remote"},
      {"/srv/remote", "/srv/remote"},
      {"ab.git", "ab"},
      {"a.git", "a.git"},
      {"https://user:secret@host.example/r.git", "https://host.example/r"},
      {"ssh://git@host.example/r.git", "ssh://host.example/r"},
      {"git@host.example:team/r.git", "host.example:team/r"},
      {"https://host.example/a@b/r.git", "https://host.example/a@b/r"},
      {"/srv/a@b:c/r.git", "/srv/a@b:c/r"},
      {"/srv/line\nfeed.git", "/srv/line\\nfeed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::fetch_head_url(c.url), c.shown) << c.url;
  }
  EXPECT_EQ(detail::fetch_head_record("0123", "a-quill", "/srv/remote.git"),
            "0123\t\tbranch 'a-quill' of /srv/remote\n");
}

TEST_F(Sync, AnUnchangedRemoteIsNotFetchedAndFetchHeadIsGitsOwn) {
  commit("a.md", "first");
  const std::string first = git({"-C", testing::path_text(worktree_), "rev-parse", "HEAD"});
  const auto log = home_ / "git-calls";
  std::optional<testing::FakeProgram> wrapper;
  wrapper.emplace("git", logging_real_git(log));
  commit("a.md", "second");
  wrapper.reset();
  EXPECT_TRUE(ran(git_commands(log), "push")) << testing::read_file(log);
  EXPECT_FALSE(ran(git_commands(log), "fetch")) << testing::read_file(log);
  EXPECT_EQ(remote_log(), "second\nfirst\ninit: tracked seed\n");

  const auto fetch_head =
      home_ / "home" / "psyches" / "tracked" / "seed" / "worktrees" / "quill" / "FETCH_HEAD";
  const std::string ours = testing::read_file(fetch_head);
  ASSERT_EQ(ours.substr(0, first.size()), first);
  git({"-C", testing::path_text(worktree_), "fetch", "-q", "origin", "a-quill"});
  const std::string second = git({"-C", testing::path_text(worktree_), "rev-parse", "HEAD"});
  std::string expected = second + ours.substr(first.size());
  if (testing::running_under_wine()) {
    // The URL comes from git's output, where the bridge to the build machine's git shows its
    // paths as Z: paths; the fetch behind the bridge writes its own, the Unix path. On Windows
    // both are the URL as git has it.
    const auto at = expected.find(" of Z:/");
    if (at != std::string::npos) expected.erase(at + 4, 2);
  }
  EXPECT_EQ(expected, testing::read_file(fetch_head));

  push_elsewhere("other.md", "other\n", "elsewhere");
  std::filesystem::remove(log);
  wrapper.emplace("git", logging_real_git(log));
  commit("a.md", "third");
  wrapper.reset();
  EXPECT_NE(testing::read_file(log).find(" fetch origin a-quill"), std::string::npos);
  EXPECT_EQ(remote_log(), "third\nelsewhere\nsecond\nfirst\ninit: tracked seed\n");
}

TEST_F(Sync, PayloadPathsAreCheckedOnlyOnceTheAgentIsHeld) {
  if (!testing::descriptors_open_on(home_ / "home")) {
    GTEST_SKIP() << "needs to see which files this process has open (Linux)";
  }
  commit("notes.md", "notes");
  const auto victim = home_ / "victim.txt";
  testing::write_file(victim, "victim\n");
  const auto started = home_ / "fetch-started";
  const auto go_on = home_ / "fetch-go-on";
  // The first host's fetch holds the agent until the test lets it go on.
  const std::vector<std::string> wait_for_the_test = {fake::write_file(started, ""),
                                                      fake::wait_for(go_on), fake::run_real_git()};
  testing::FakeProgram slow_fetch("git", {{"fetch", wait_for_the_test},
                                          {"ls-remote", wait_for_the_test},
                                          {"", {fake::run_real_git()}}});
  std::thread first([&] {
    testing::write_file(worktree_ / "a.md", "a\n");
    auto made = commit_agent_payload("quill", {"a.md"}, "first host");
    EXPECT_TRUE(made) << made.error().debug();
  });
  for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const bool fetching = std::filesystem::exists(started);
  std::optional<Result<CommitOutcome, TrackedError>> second;
  std::thread second_host([&] {
    second = commit_agent_files("quill", {{"notes.md", "PWNED\n"}}, "second host", CommitOptions{});
  });
  // The second host waits for the agent once it has the agent's lock file open beside the first
  // host's descriptor: whatever it checks before taking the lock has been checked. Then the
  // first host's sync turns the file into a link.
  const auto agent_lock = home_ / "home" / "psyches" / "tracked" / "agents" / "quill.lock";
  const bool waiting = testing::wait_for_descriptors_on(agent_lock, 2, std::chrono::seconds(60));
  std::filesystem::create_symlink(victim, worktree_ / "notes.md.link");
  std::filesystem::rename(worktree_ / "notes.md.link", worktree_ / "notes.md");
  testing::write_file(go_on, "");
  first.join();
  second_host.join();
  ASSERT_TRUE(fetching) << "the first host's sync never fetched";
  ASSERT_TRUE(waiting) << "the second host never waited for the agent's lock";
  ASSERT_TRUE(second);
  ASSERT_FALSE(*second);
  EXPECT_NE(second->error().message().find("symbolic link"), std::string::npos)
      << second->error().debug();
  EXPECT_EQ(testing::read_file(victim), "victim\n");
}

// A conflict between a commit another clone pushed first and the agent's commit: each sync
// completes with the agent's version at the tip and both histories on the remote.
struct ConflictShape {
  const char* name;
  // Done in the other clone (on a-quill, where a.md holds "base"), before its commit and push:
  // files written (name and content), then git commands run there.
  std::vector<std::pair<std::string, std::string>> writes;
  std::vector<std::vector<std::string>> elsewhere;
  // The agent's change: the file and its new content, or its deletion.
  std::string path;
  std::optional<std::string> mine;
  // Where the agent's version is at the tip (the file the rename moved it to), or nothing for
  // a deletion.
  std::string expect_at;
  // What the tip holds there when it is not the agent's version alone (both sides' lines).
  std::optional<std::string> tip = std::nullopt;
};

void PrintTo(const ConflictShape& c, std::ostream* out) {
  *out << c.name;
}

class ConflictShapes : public Sync, public ::testing::WithParamInterface<ConflictShape> {};

const ConflictShape kConflictShapes[] = {
    {"EditEditSameHunk", {{"a.md", "theirs\n"}}, {{"add", "a.md"}}, "a.md", "mine\n", "a.md"},
    {"EditThereDeleteHere",
     {{"a.md", "theirs\n"}},
     {{"add", "a.md"}},
     "a.md",
     std::nullopt,
     "a.md"},
    {"DeleteThereEditHere", {}, {{"rm", "-q", "a.md"}}, "a.md", "mine\n", "a.md"},
    {"AddAdd",
     {{"n.md", "theirs\n"}},
     {{"add", "n.md"}},
     "n.md",
     "mine\n",
     "n.md",
     "theirs\nmine\n"},
    {"RenameThereEditHere", {}, {{"mv", "a.md", "c.md"}}, "a.md", "mine\n", "c.md"},
};

TEST_P(ConflictShapes, TheSyncCompletesWithTheAgentsVersionAndBothHistoriesOnTheRemote) {
  const ConflictShape& c = GetParam();
  commit("a.md", "base");
  const auto other = home_ / "other";
  git({"clone", "-q", "-b", "a-quill", testing::path_text(remote_), testing::path_text(other)});
  for (const auto& [name, content] : c.writes)
    testing::write_file(other / name, content);
  for (auto command : c.elsewhere) {
    command.insert(command.begin(), {"-C", testing::path_text(other)});
    git(command);
  }
  git({"-C", testing::path_text(other), "commit", "-q", "-m", "elsewhere"});
  git({"-C", testing::path_text(other), "push", "-q", "origin", "a-quill"});

  if (c.mine) {
    testing::write_file(worktree_ / c.path, *c.mine);
  } else {
    std::filesystem::remove(worktree_ / c.path);
  }
  auto made = commit_agent_payload("quill", {c.path}, "mine", CommitOptions{});
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(made->sync.succeeded());
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
  EXPECT_EQ(git({"-C", testing::path_text(remote_), "rev-parse", "a-quill"}), made->commit_id)
      << "the remote ends at the agent's commit";
  EXPECT_EQ(remote_log(), "mine\nelsewhere\nbase\ninit: tracked seed\n");
  auto at_tip = testing::run_command(
      {"git", "-C", testing::path_text(remote_), "show", "a-quill:" + c.expect_at});
  if (c.mine) {
    EXPECT_EQ(at_tip.out, c.tip.value_or(*c.mine));
  } else {
    EXPECT_NE(at_tip.exit_code, 0) << "the agent deleted it: " << at_tip.out;
  }
  EXPECT_FALSE(gitdir_rebase_in_progress(worktree_));
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConflictShapes, ::testing::ValuesIn(kConflictShapes),
                         [](const auto& info) { return std::string(info.param.name); });

// The record cannot always be saved (a full disk, a read-only home, a settings lock held by a
// process that is stopped): the sync says so once, and the report says it was not recorded.
TEST_F(Sync, AnOutcomeThatCannotBeRecordedIsReportedOnceAndNotSilent) {
  commit("a.md", "first");
  const std::string missing = (home_ / "missing.git").string();
  git({"-C", testing::path_text(worktree_), "remote", "set-url", "origin", missing});
  const std::string before = testing::read_file(settings_file());
  auto held = platform::FileLock::acquire(home_ / "home" / "settings.json.lock",
                                          platform::FileLock::Clock::now());
  ASSERT_TRUE(held);
  testing::ShortLockWaits short_wait(std::chrono::milliseconds(300));

  ::testing::internal::CaptureStderr();
  testing::write_file(worktree_ / "b.md", "b\n");
  auto made = commit_agent_payload("quill", {"b.md"}, "second", CommitOptions{});
  auto synced = sync_agent_branch("quill", SyncOptions{.ignore_backoff = true});
  const std::string printed = ::testing::internal::GetCapturedStderr();

  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_FALSE(made->sync.succeeded());
  EXPECT_FALSE(made->sync.recorded);
  ASSERT_TRUE(synced) << synced.error().debug();
  EXPECT_FALSE(synced->recorded);
  EXPECT_TRUE(synced->fetch.ran && synced->fetch.error);
  EXPECT_FALSE(synced->push.ran) << "nothing is pushed to a remote that cannot be fetched from";
  const std::string warning =
      "WARNING: sync of a-quill: could not record in settings.json that "
      "the fetch failed (nonzero: fatal: '" +
      git_path_string(home_ / "missing.git");
  std::size_t count = 0;
  for (auto at = printed.find(warning); at != std::string::npos;
       at = printed.find(warning, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << "once per sync:\n" << printed;
  EXPECT_EQ(testing::read_file(settings_file()), before);
}

// A remote that stops answering is given up by git or ssh themselves, inside the command's own
// limit, unless the user has set stall limits of their own.
TEST_F(Sync, NetworkRemotesGetStallLimitsWhereTheUserSetNone) {
  const struct {
    const char* what;
    std::string url;
    std::vector<std::pair<std::string, std::string>> env;
    std::string user_config;  // `git config` name=value for the worktree, or nothing
    std::string expected;     // what the fake git's fetch sees
  } cases[] = {
      {"http", "https://example.invalid/r.git", {}, "", "1 20 -"},
      {"http, the user's own limit",
       "https://example.invalid/r.git",
       {{"GIT_HTTP_LOW_SPEED_LIMIT", "5"}},
       "",
       "5 - -"},
      {"http, the user's configuration",
       "http://example.invalid/r.git",
       {},
       "http.lowSpeedLimit=7",
       "- - -"},
      {"ssh",
       "ssh://git@example.invalid/r.git",
       {},
       "",
       "- - ssh -o ConnectTimeout=20 -o ServerAliveInterval=10 -o ServerAliveCountMax=2"},
      {"scp form",
       "git@example.invalid:r.git",
       {},
       "",
       "- - ssh -o ConnectTimeout=20 -o ServerAliveInterval=10 -o ServerAliveCountMax=2"},
      {"ssh, the user's own command",
       "ssh://example.invalid/r.git",
       {{"GIT_SSH_COMMAND", "ssh -i key"}},
       "",
       "- - ssh -i key"},
      {"ssh, the user's configuration",
       "ssh://example.invalid/r.git",
       {},
       "core.sshCommand=ssh -i key",
       "- - -"},
      {"a local path", testing::path_text(remote_), {}, "", "- - -"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    git({"-C", testing::path_text(worktree_), "remote", "set-url", "origin", c.url});
    enable(c.url);
    (void)testing::run_command({"git", "-C", testing::path_text(worktree_), "config", "--unset-all",
                                "http.lowSpeedLimit"});
    (void)testing::run_command(
        {"git", "-C", testing::path_text(worktree_), "config", "--unset-all", "core.sshCommand"});
    if (!c.user_config.empty()) {
      const auto eq = c.user_config.find('=');
      git({"-C", testing::path_text(worktree_), "config", c.user_config.substr(0, eq),
           c.user_config.substr(eq + 1)});
    }
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const char* name :
         {"GIT_HTTP_LOW_SPEED_LIMIT", "GIT_HTTP_LOW_SPEED_TIME", "GIT_SSH_COMMAND", "GIT_SSH"}) {
      env.push_back(std::make_unique<testing::ScopedEnv>(name, std::nullopt));
    }
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    }
    const auto seen = home_ / "fetch-env";
    std::filesystem::remove(seen);
    {
      testing::FakeProgram fake(
          "git", {{"fetch",
                   {fake::output_to(seen), fake::print_env("GIT_HTTP_LOW_SPEED_LIMIT", "-"),
                    fake::out(" "), fake::print_env("GIT_HTTP_LOW_SPEED_TIME", "-"), fake::out(" "),
                    fake::print_env("GIT_SSH_COMMAND", "-"), fake::out("\n"), fake::exit_with(1)}},
                  {"push", {fake::exit_with(1)}},
                  {"", {fake::run_real_git()}}});
      (void)sync_branch("a-quill", worktree_, SyncOptions{.ignore_backoff = true});
    }
    std::string line = testing::read_file(seen);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    EXPECT_EQ(line, c.expected);
  }
}

TEST(RecordSyncOutcome, ReasonsAndPatternsByCase) {
  const struct {
    const char* what;
    GitRunError error;
    SyncState state;
    std::string reason;
    std::uint32_t failures;
  } cases[] = {
      {"spawn", GitRunError::spawn_failed(), SyncState::Enabled, "spawn-failed", 1},
      {"timeout", GitRunError::timed_out(), SyncState::Enabled, "timeout", 1},
      {"trimmed", GitRunError::non_zero_exit("\n  fatal: refused  \n\n"), SyncState::Enabled,
       "nonzero: fatal: refused", 1},
      {"empty", GitRunError::non_zero_exit(""), SyncState::Enabled, "nonzero: ", 1},
      {"io", GitRunError::io(std::make_error_code(std::errc::broken_pipe)), SyncState::Enabled,
       "io: " + std::make_error_code(std::errc::broken_pipe).message(), 1},
      {"lower case is not a pattern", GitRunError::non_zero_exit("repository not found"),
       SyncState::Enabled, "nonzero: repository not found", 1},
      {"remote: Repository", GitRunError::non_zero_exit("remote: Repository gone away\n"),
       SyncState::Failing, "remote-404", 0},
      {"HTTP 404", GitRunError::non_zero_exit("error: RPC failed; HTTP 404 curl 22"),
       SyncState::Failing, "remote-404", 0},
      {"404 Not Found", GitRunError::non_zero_exit("fatal: 404 Not Found"), SyncState::Failing,
       "remote-404", 0},
      {"pattern searched untrimmed", GitRunError::non_zero_exit("  Repository not found\n"),
       SyncState::Failing, "remote-404", 0},
  };
  for (const auto& c : cases) {
    testing::IsolatedHome home;
    SyncSettings enabled;
    enabled.state = SyncState::Enabled;
    ASSERT_TRUE(save_sync_settings(enabled));
    record_sync_outcome(unexpected(c.error));
    SyncSettings record = load_sync_settings();
    EXPECT_EQ(record.state, c.state) << c.what;
    EXPECT_EQ(record.last_failure_reason, c.reason) << c.what;
    EXPECT_EQ(record.consecutive_failures, c.failures) << c.what;
    ASSERT_TRUE(record.last_failure_ts) << c.what;
    EXPECT_EQ(record.last_failure_ts->size(), 20u) << c.what;
    EXPECT_EQ(record.next_retry_after_ts.has_value(), c.failures > 0) << c.what;
  }
}

TEST(RecordSyncOutcome, ACancelledRunLeavesTheRecordAsItWas) {
  // A user's Ctrl-C says nothing about the remote: no failure counted, no back-off.
  testing::IsolatedHome home;
  SyncSettings before;
  before.state = SyncState::Enabled;
  before.consecutive_failures = 2;
  before.last_failure_reason = "timeout";
  before.last_failure_ts = "2026-01-01T00:00:00Z";
  before.next_retry_after_ts = "2026-01-01T00:05:00Z";
  ASSERT_TRUE(save_sync_settings(before));
  const std::string saved = testing::read_file(home / "home" / "settings.json");
  record_sync_outcome(unexpected(GitRunError::cancelled()));
  EXPECT_EQ(testing::read_file(home / "home" / "settings.json"), saved);
}

TEST(RecordSyncOutcome, BackOffFollowsTheScheduleAndSaturates) {
  const struct {
    std::uint32_t before;
    std::uint32_t after;
    std::int64_t backoff;
  } cases[] = {
      {0, 1, 60},
      {1, 2, 300},
      {2, 3, 900},
      {3, 4, 3600},
      {4, 5, 21600},
      {5, 6, 86400},
      {6, 7, 86400},
      {std::numeric_limits<std::uint32_t>::max(), std::numeric_limits<std::uint32_t>::max(), 86400},
  };
  for (const auto& c : cases) {
    testing::IsolatedHome home;
    SyncSettings record;
    record.state = SyncState::Enabled;
    record.consecutive_failures = c.before;
    ASSERT_TRUE(save_sync_settings(record));
    record_sync_outcome(unexpected(GitRunError::timed_out()));
    SyncSettings after = load_sync_settings();
    EXPECT_EQ(after.consecutive_failures, c.after);
    ASSERT_TRUE(after.last_failure_ts && after.next_retry_after_ts);
    EXPECT_EQ(after.next_retry_after_ts->size(), 20u);
    EXPECT_EQ(*after.next_retry_after_ts, *add_seconds(*after.last_failure_ts, c.backoff))
        << "after " << c.after << " failures";
  }
}

TEST(SyncGate, ComparesTheRetryTimeAsText) {
  SyncSettings record;
  record.state = SyncState::Enabled;
  EXPECT_EQ(sync_gate(record, "2026-01-01T00:00:00Z"), SyncGate::Run);
  record.next_retry_after_ts = "2026-01-01T00:00:00Z";
  EXPECT_EQ(sync_gate(record, "2026-01-01T00:00:00Z"), SyncGate::Run) << "equal texts run";
  EXPECT_EQ(sync_gate(record, "2025-12-31T23:59:59Z"), SyncGate::BackingOff);
  record.next_retry_after_ts = "2026-01-01T00:00:00Z+";
  EXPECT_EQ(sync_gate(record, "2026-01-01T00:00:00Z"), SyncGate::BackingOff) << "prefix first";
  record.state = SyncState::RemindLater;
  EXPECT_EQ(sync_gate(record, "2026-01-01T00:00:00Z"), SyncGate::NotEnabled);
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// ---- What a replaying sync does with each shape of the agent's files ------------------------
//
// Another clone pushes to a-quill first (`elsewhere`, run in that clone), the agent has made its
// own changes (`here`, in its worktree, partly committed), then commits b.md: the sync must
// replay. `check` looks at the worktree and the remote afterwards.

class Shapes : public Sync {
 protected:
  void SetUp() override {
    Sync::SetUp();
    commit("base.md", "base");
    other_ = home_ / "other";
    git({"clone", "-q", "-b", "a-quill", testing::path_text(remote_), testing::path_text(other_)});
  }
  // In the other clone: write, then commit everything and push.
  void elsewhere(const std::vector<std::pair<std::string, std::optional<std::string>>>& files,
                 const std::string& message = "elsewhere") {
    git({"-C", testing::path_text(other_), "pull", "-q", "--rebase", "origin", "a-quill"});
    for (const auto& [name, content] : files) {
      const fs::path file = other_ / platform::path_from_utf8(name);
      if (content) {
        std::filesystem::create_directories(file.parent_path());
        testing::write_file(file, *content);
      } else {
        std::filesystem::remove_all(file);
      }
    }
    in_other({"add", "-A", "-f", "."});
    in_other({"commit", "-q", "-m", message});
    in_other({"push", "-q", "origin", "a-quill"});
  }
  std::string in_other(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-C", testing::path_text(other_)};
    full.insert(full.end(), args.begin(), args.end());
    return git(full);
  }
  std::string in_worktree(const std::vector<std::string>& args) {
    std::vector<std::string> full = {"-C", testing::path_text(worktree_)};
    full.insert(full.end(), args.begin(), args.end());
    return git(full);
  }
  // Commits b.md (a new version each time) and checks that the sync replayed and pushed.
  SyncReport commit_and_sync(const std::string& message = "b") {
    testing::write_file(worktree_ / "b.md", message + "\n");
    ::testing::internal::CaptureStderr();
    auto made = commit_agent_payload("quill", {"b.md"}, message, CommitOptions{});
    printed_ = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(made) << made.error().debug();
    if (!made) return {};
    EXPECT_TRUE(made->sync.succeeded()) << made->sync.failure_reason << "\n" << printed_;
    EXPECT_TRUE(made->sync.rebase.succeeded());
    EXPECT_EQ(in_worktree({"rev-parse", "a-quill"}),
              git({"-C", testing::path_text(remote_), "rev-parse", "a-quill"}));
    EXPECT_EQ(in_worktree({"symbolic-ref", "HEAD"}), "refs/heads/a-quill");
    return made->sync;
  }
  std::string at_tip(const std::string& name) {
    return testing::run_command(
               {"git", "-C", testing::path_text(remote_), "show", "a-quill:" + name})
        .out;
  }
  std::string status() { return in_worktree({"status", "--porcelain", "--untracked-files=all"}); }

  std::filesystem::path other_;
  std::string printed_;
};

TEST_F(Shapes, LinesBothSidesAppendedAreAllKeptTheRemotesFirst) {
  commit("journal.md", "start");
  elsewhere({{"journal.md", "start\nremote 1\nremote 2\n"}});
  testing::write_file(worktree_ / "journal.md", "start\nmine 1\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"journal.md"}, "mine"));
  // The first commit's sync already replayed; one more round from both sides.
  elsewhere({{"journal.md", "start\nremote 1\nremote 2\nmine 1\nremote 3\n"}});
  testing::write_file(worktree_ / "journal.md", "start\nremote 1\nremote 2\nmine 1\nmine 2\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"journal.md"}, "mine again"));
  EXPECT_EQ(at_tip("journal.md"), "start\nremote 1\nremote 2\nmine 1\nremote 3\nmine 2\n");
  EXPECT_EQ(testing::read_file(worktree_ / "journal.md"), at_tip("journal.md"));
  EXPECT_EQ(status(), "");
}

TEST_F(Shapes, LinesBothSidesChangedDifferentlyTakeTheAgentsVersion) {
  commit("notes.md", "one\ntwo\nthree");
  elsewhere({{"notes.md", "one\nTWO (remote)\nthree\n"}});
  testing::write_file(worktree_ / "notes.md", "one\ntwo (mine)\nthree\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"notes.md"}, "mine"));
  EXPECT_EQ(at_tip("notes.md"), "one\ntwo (mine)\nthree\n");
}

TEST_F(Shapes, FilesMarkedBinaryOrNotMergedAsTextTakeTheAgentsWhole) {
  const std::string binary_base("bin\0base\n", 9), binary_theirs("bin\0base\ntheirs\n", 16),
      binary_mine("bin\0base\nmine\n", 14);
  testing::write_file(worktree_ / ".gitattributes", "*.log -merge\n");
  testing::write_file(worktree_ / "data.bin", binary_base);
  testing::write_file(worktree_ / "run.log", "base\n");
  ASSERT_TRUE(commit_agent_payload("quill", {".gitattributes", "data.bin", "run.log"}, "add"));
  elsewhere({{"data.bin", binary_theirs}, {"run.log", "base\ntheirs\n"}});
  testing::write_file(worktree_ / "data.bin", binary_mine);
  testing::write_file(worktree_ / "run.log", "base\nmine\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"data.bin", "run.log"}, "mine"));
  EXPECT_EQ(at_tip("data.bin"), binary_mine);
  EXPECT_EQ(at_tip("run.log"), "base\nmine\n");
}

TEST_F(Shapes, UncommittedIgnoredAndEmptyAreLeftAsTheAgentLeftThem) {
  commit(".gitignore", "*.log");
  commit("edited.md", "edited");
  commit("deleted.md", "deleted");
  // The remote changes every one of them, and starts tracking the agent's ignored file.
  elsewhere({{"edited.md", "theirs\n"},
             {"deleted.md", "theirs\n"},
             {"new.md", "theirs\n"},
             {"x.log", "theirs\n"},
             {"plain.md", "theirs\n"}});
  testing::write_file(worktree_ / "edited.md", "mine, uncommitted\n");
  std::filesystem::remove(worktree_ / "deleted.md");
  testing::write_file(worktree_ / "new.md", "mine, untracked\n");
  testing::write_file(worktree_ / "x.log", "mine, ignored\n");
  std::filesystem::create_directories(worktree_ / "drafts" / "empty");

  const SyncReport report = commit_and_sync();
  EXPECT_EQ(testing::read_file(worktree_ / "edited.md"), "mine, uncommitted\n");
  EXPECT_FALSE(std::filesystem::exists(worktree_ / "deleted.md"));
  EXPECT_EQ(testing::read_file(worktree_ / "new.md"), "mine, untracked\n");
  EXPECT_EQ(testing::read_file(worktree_ / "x.log"), "mine, ignored\n");
  EXPECT_TRUE(std::filesystem::is_directory(worktree_ / "drafts" / "empty"));
  EXPECT_EQ(testing::read_file(worktree_ / "plain.md"), "theirs\n") << "untouched: follows";
  std::vector<std::string> held = report.held_back;
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"deleted.md", "edited.md", "new.md", "x.log"}));
  // Each shows as the agent's uncommitted change on top of the new tip.
  EXPECT_EQ(status(), " D deleted.md\n M edited.md\n M new.md\n M x.log");
  EXPECT_EQ(at_tip("edited.md"), "theirs\n");
}

TEST_F(Shapes, BytesNeverPassThroughAFilter) {
  testing::write_file(worktree_ / ".gitattributes", "* text=auto\n");
  testing::write_file(worktree_ / "notes.md", "one\ntwo\n");
  ASSERT_TRUE(commit_agent_payload("quill", {".gitattributes", "notes.md"}, "text"));
  elsewhere({{"notes.md", "one\ntwo\nthree\n"}, {"other.md", "x\r\ny\r\n"}});
  testing::write_file(worktree_ / "notes.md", "one\r\ntwo\r\nmine\r\n");
  testing::write_file(worktree_ / "crlf.md", "untracked\r\n");
  commit_and_sync();
  EXPECT_EQ(testing::read_file(worktree_ / "notes.md"), "one\r\ntwo\r\nmine\r\n");
  EXPECT_EQ(testing::read_file(worktree_ / "crlf.md"), "untracked\r\n");
  EXPECT_EQ(testing::read_file(worktree_ / "other.md"), at_tip("other.md"))
      << "the remote's file as its object holds it";
}

// A replaying sync carries names and bytes as they are: line ends are neither added nor taken
// away (also where git is set to convert them, as Git for Windows's installer sets it), and a
// name that is not ASCII is the same UTF-8 in the agent's replayed commit, in the remote's file
// written into the worktree (UTF-16 on the Windows side) and on the remote.
TEST_F(Shapes, NamesAndLineEndsArriveByteForByte) {
  const struct {
    const char* what;
    std::optional<std::string> autocrlf;  // core.autocrlf in the user's configuration
    std::string mine, theirs;             // the agent's file and the remote's, both new
    std::string bytes;
    std::string message;
  } cases[] = {
      {"LF, core.autocrlf unset", std::nullopt, "lf-mine.md", "lf-theirs.md", "one\ntwo\n", "lf"},
      {"LF, core.autocrlf true", "true", "lf-mine-2.md", "lf-theirs-2.md", "one\ntwo\n", "lf 2"},
      {"CRLF, core.autocrlf true", "true", "crlf-mine.md", "crlf-theirs.md", "one\r\ntwo\r\n",
       "crlf"},
      {"names that are not ASCII", std::nullopt, "notes/Zo\xC3\xAB \xE2\x80\x93 na\xC3\xAFve.md",
       "\xE6\x97\xA5\xE8\xA8\x98/\xC3\xBC.md", "mine\n", "f\xC3\xBCr Zo\xC3\xAB"},
  };
  // The other clone stores what it is given: what the remote holds is the test's to choose.
  in_other({"config", "core.autocrlf", "false"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.autocrlf) {
      git({"config", "--global", "core.autocrlf", *c.autocrlf});
    } else {
      (void)testing::run_command({"git", "config", "--global", "--unset-all", "core.autocrlf"});
    }
    elsewhere({{c.theirs, c.bytes}});
    const fs::path mine = worktree_ / platform::path_from_utf8(c.mine);
    fs::create_directories(mine.parent_path());
    testing::write_file(mine, c.bytes);
    ::testing::internal::CaptureStderr();
    auto made = commit_agent_payload("quill", {c.mine}, c.message, CommitOptions{});
    printed_ = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_TRUE(made->sync.succeeded()) << made->sync.failure_reason << "\n" << printed_;
    EXPECT_TRUE(made->sync.rebase.ran && made->sync.rebase.succeeded()) << "the sync replayed";
    EXPECT_EQ(in_worktree({"rev-parse", "HEAD"}),
              git({"-C", testing::path_text(remote_), "rev-parse", "a-quill"}));
    EXPECT_EQ(git({"-C", testing::path_text(remote_), "log", "-1", "--format=%s", "a-quill"}),
              c.message);
    EXPECT_EQ(at_tip(c.mine), c.bytes);
    EXPECT_EQ(at_tip(c.theirs), c.bytes);
    EXPECT_EQ(testing::read_file(mine), c.bytes);
    EXPECT_EQ(testing::read_file(worktree_ / platform::path_from_utf8(c.theirs)), c.bytes);
    EXPECT_EQ(in_worktree({"ls-tree", "-r", "-z", "--name-only", "HEAD", "--", c.mine, c.theirs}),
              std::min(c.mine, c.theirs) + '\0' + std::max(c.mine, c.theirs) + '\0');
    EXPECT_EQ(status(), "");
  }
  (void)testing::run_command({"git", "config", "--global", "--unset-all", "core.autocrlf"});
}

TEST_F(Shapes, StagedContentStaysStagedAndTheUsersStashIsNeverTouched) {
  commit("s.md", "s");
  testing::write_file(worktree_ / "s.md", "staged\n");
  in_worktree({"add", "s.md"});
  testing::write_file(worktree_ / "s.md", "edited after staging\n");
  testing::write_file(worktree_ / "kept.md", "the user's\n");
  in_worktree({"stash", "push", "-q", "--include-untracked", "-m", "the user's own"});
  testing::write_file(worktree_ / "s.md", "staged\n");
  in_worktree({"add", "s.md"});
  testing::write_file(worktree_ / "s.md", "edited after staging\n");
  const std::string stash = in_worktree({"stash", "list", "--format=%H %gs"});
  for (int round = 0; round < 3; ++round) {
    elsewhere({{"s.md", "theirs " + std::to_string(round) + "\n"},
               {"r.md", std::to_string(round) + "\n"}});
    commit_and_sync("b " + std::to_string(round));
    EXPECT_EQ(in_worktree({"show", ":s.md"}), "staged") << round;
    EXPECT_EQ(testing::read_file(worktree_ / "s.md"), "edited after staging\n");
    EXPECT_EQ(in_worktree({"stash", "list", "--format=%H %gs"}), stash);
  }
  EXPECT_FALSE(std::filesystem::exists(worktree_ / "kept.md"));
  EXPECT_EQ(in_worktree({"show", "stash@{0}^3:kept.md"}), "the user's");
}

TEST_F(Shapes, AFileAndADirectoryOfOneNameKeepTheAgentsAndSayWhichWasLeftOut) {
  // The remote adds a file where the agent adds a directory, and the other way round.
  elsewhere({{"notes", "a file\n"}, {"docs/x.md", "in a directory\n"}});
  std::filesystem::create_directories(worktree_ / "notes");
  testing::write_file(worktree_ / "notes" / "x.md", "mine\n");
  testing::write_file(worktree_ / "docs", "mine, a file\n");
  ::testing::internal::CaptureStderr();
  auto made = commit_agent_payload("quill", {"notes/x.md", "docs"}, "mine", CommitOptions{});
  printed_ = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(made->sync.succeeded()) << made->sync.failure_reason;
  std::vector<std::string> clashes = made->sync.clashes;
  std::sort(clashes.begin(), clashes.end());
  EXPECT_EQ(clashes, (std::vector<std::string>{"docs/x.md", "notes"}));
  EXPECT_NE(printed_.find("WARNING: sync of a-quill: "), std::string::npos) << printed_;
  EXPECT_NE(printed_.find("docs/x.md"), std::string::npos) << printed_;
  EXPECT_EQ(at_tip("notes/x.md"), "mine\n");
  EXPECT_EQ(at_tip("docs"), "mine, a file\n");
  EXPECT_EQ(testing::read_file(worktree_ / "notes" / "x.md"), "mine\n");
  EXPECT_EQ(testing::read_file(worktree_ / "docs"), "mine, a file\n");
  // The remote's versions stay in history.
  EXPECT_EQ(git({"-C", testing::path_text(remote_), "show", "a-quill~1:notes"}), "a file");
  EXPECT_EQ(git({"-C", testing::path_text(remote_), "show", "a-quill~1:docs/x.md"}),
            "in a directory");
}

TEST_F(Shapes, LinksModesSubmodulesAndRenamesFollowTheAgent) {
#ifdef _WIN32
  GTEST_SKIP() << "a worktree on Windows has no executable bit (git keeps core.fileMode off "
                  "there), and Wine makes no symbolic links";
#endif
  std::filesystem::create_symlink("base.md", worktree_ / "link");
  testing::write_file(worktree_ / "run.sh", "echo one\n");
  testing::write_file(worktree_ / "Moved.md", "moved\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"link", "run.sh", "Moved.md"}, "add"));
  const std::string commit_a = in_worktree({"rev-parse", "HEAD"});
  const std::string commit_b = in_worktree({"rev-parse", "HEAD~1"});
  git({"-C", testing::path_text(other_), "pull", "-q", "--rebase", "origin", "a-quill"});
  std::filesystem::remove(other_ / "link");
  std::filesystem::create_symlink("theirs.md", other_ / "link");
  testing::write_file(other_ / "run.sh", "echo one\necho two (theirs)\n");
  in_other({"mv", "Moved.md", "moved.md"});  // only the case changes
  in_other({"update-index", "--add", "--cacheinfo", "160000," + commit_a + ",sub"});
  in_other({"add", "-A", "."});
  in_other({"commit", "-q", "-m", "elsewhere"});
  in_other({"push", "-q", "origin", "a-quill"});
  std::filesystem::remove(worktree_ / "link");
  std::filesystem::create_symlink("mine.md", worktree_ / "link");
  std::filesystem::permissions(worktree_ / "run.sh", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  testing::write_file(worktree_ / "Moved.md", "moved, then changed\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"link", "run.sh", "Moved.md"}, "mine"));
  in_worktree({"update-index", "--add", "--cacheinfo", "160000," + commit_b + ",sub"});
  ASSERT_TRUE(commit_agent_payload("quill", {}, "sub"));
  commit_and_sync();
  EXPECT_EQ(at_tip("link"), "mine.md");
  EXPECT_EQ(at_tip("run.sh"), "echo one\necho two (theirs)\n");
  EXPECT_EQ(git({"-C", testing::path_text(remote_), "ls-tree", "a-quill", "run.sh"}).substr(0, 6),
            "100755");
  EXPECT_EQ(at_tip("moved.md"), "moved, then changed\n");
  EXPECT_EQ(git({"-C", testing::path_text(remote_), "ls-tree", "a-quill", "sub"}),
            "160000 commit " + commit_b + "\tsub");
}

TEST_F(Shapes, AFileWrittenWhileTheSyncReplaysIsNotWrittenOver) {
  commit("w.md", "w");
  elsewhere({{"w.md", "theirs\n"}});
  // Another writer (a thread of the host that does not take the agent's lock) writes w.md
  // while the replay runs.
  testing::FakeProgram writer(
      "git", {{"commit-tree",
               {fake::write_file(worktree_ / "w.md", "written meanwhile\n"), fake::run_real_git()}},
              {"", {fake::run_real_git()}}});
  const SyncReport report = commit_and_sync();
  EXPECT_EQ(testing::read_file(worktree_ / "w.md"), "written meanwhile\n");
  EXPECT_EQ(report.held_back, std::vector<std::string>{"w.md"});
  EXPECT_EQ(at_tip("w.md"), "theirs\n");
}

// Uncommitted work is never lost when a step of the sync fails part way: before the branch moves
// (the replay), at the move, or after it, while the worktree's index follows (where the journal
// makes the next call finish the step). The agent's edits, deletion and new file are as it left
// them after the failure and after the next sync; the files it never touched follow the tip.
// A step may also be stopped at its limit, its git killed holding the lock it took: at once on
// Windows, after SIGTERM's grace on POSIX when git does not end in time. The lock goes with it,
// or it would refuse the next sync and every commit of the agent until it is old enough to be
// called stale.
TEST_F(Shapes, AStepThatFailsPartWayLosesNoUncommittedWork) {
  using namespace std::chrono_literals;
  const fs::path git_dir =
      platform::path_from_utf8(in_worktree({"rev-parse", "--absolute-git-dir"}));
  const fs::path seed = platform::path_from_utf8(
      in_worktree({"rev-parse", "--path-format=absolute", "--git-common-dir"}));
  const std::string move_message = "sync: onto the remote's branch";
  const auto hang_holding = [](const fs::path& lock) {
    return std::vector<std::string>{fake::write_file(lock, ""), fake::sleep(60s)};
  };
  const struct {
    const char* step;
    testing::FakeRule fails;  // the rule of a fake git that fails the step
    bool stopped = false;     // at its limit, which the sync's commands get shortened to
  } cases[] = {
      {"the replay", {"write-tree", {fake::err("refused\n"), fake::exit_with(1)}}},
      {"the move of the branch", {"update-ref", {fake::exit_with(1)}, {move_message}}},
      {"the index following the tip",
       {"update-index",
        {fake::drain_stdin(), fake::err("refused\n"), fake::exit_with(1)},
        {"--index-info"},
        {"GIT_INDEX_FILE"}}},
      {"the replay, stopped holding its index's lock",
       {"write-tree", hang_holding(git_dir / "orv-replay-index.lock")},
       true},
      {"the move of the branch, stopped holding the branch's lock",
       {"update-ref", hang_holding(seed / "refs" / "heads" / "a-quill.lock"), {move_message}},
       true},
      {"the index following the tip, stopped holding the index's lock",
       {"update-index",
        {fake::drain_stdin(), fake::write_file(git_dir / "index.lock", ""), fake::sleep(60s)},
        {"--index-info"},
        {"GIT_INDEX_FILE"}},
       true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const std::string n = std::to_string(++round);
    commit("edited.md", "edited " + n);
    commit("deleted.md", "deleted " + n);
    elsewhere({{"edited.md", "theirs " + n + "\n"},
               {"deleted.md", "theirs " + n + "\n"},
               {"theirs.md", "theirs " + n + "\n"}});
    testing::write_file(worktree_ / "edited.md", "mine, uncommitted\n");
    std::filesystem::remove(worktree_ / "deleted.md");
    testing::write_file(worktree_ / "new.md", "mine, new\n");
    const auto expect_mine = [&](const char* when) {
      EXPECT_EQ(testing::read_file(worktree_ / "edited.md"), "mine, uncommitted\n") << when;
      EXPECT_FALSE(std::filesystem::exists(worktree_ / "deleted.md")) << when;
      EXPECT_EQ(testing::read_file(worktree_ / "new.md"), "mine, new\n") << when;
    };
    {
      testing::FakeProgram failing("git", {c.fails, {"", {fake::run_real_git()}}});
      // Far above what a healthy git takes, also under Wine, where each run crosses a bridge.
      if (c.stopped) {
        limits::network_limit_override() =
            std::chrono::nanoseconds(testing::running_under_wine() ? 8s : 2s).count();
      }
      testing::write_file(worktree_ / "b.md", "b " + n + "\n");
      ::testing::internal::CaptureStderr();
      auto made = commit_agent_payload("quill", {"b.md"}, "b " + n, CommitOptions{});
      const std::string printed = ::testing::internal::GetCapturedStderr();
      limits::network_limit_override() = limits::kNetwork.count();
      ASSERT_TRUE(made) << made.error().debug();
      EXPECT_FALSE(made->sync.succeeded()) << "the fake did not fail the step\n" << printed;
      if (c.stopped) {
        EXPECT_EQ(made->sync.failure_reason, "timeout") << printed;
      }
    }
    expect_mine("after the failed step");

    auto synced = sync_agent_branch("quill", SyncOptions{.ignore_backoff = true});
    ASSERT_TRUE(synced) << synced.error().debug();
    EXPECT_TRUE(synced->succeeded()) << synced->failure_reason;
    expect_mine("after the next sync");
    EXPECT_EQ(testing::read_file(worktree_ / "theirs.md"), "theirs " + n + "\n");
    EXPECT_EQ(in_worktree({"rev-parse", "HEAD"}),
              git({"-C", testing::path_text(remote_), "rev-parse", "a-quill"}));
    EXPECT_EQ(status(), " D deleted.md\n M edited.md\n?? new.md");

    // Back to a clean worktree for the next case: the agent commits its work.
    testing::write_file(worktree_ / "edited.md", "edited " + n + "\n");
    testing::write_file(worktree_ / "deleted.md", "deleted " + n + "\n");
    std::filesystem::remove(worktree_ / "new.md");
    ASSERT_TRUE(commit_agent_payload("quill", {"edited.md", "deleted.md"}, "clean " + n));
    ASSERT_EQ(status(), "");
  }
}

}  // namespace
}  // namespace orv

namespace orv {
namespace {

// A host killed after it moved the branch but before the worktree followed: the journal it
// left makes the next ensure_worktree bring the worktree along, leaving the agent's own files.
TEST_F(Sync, AJournaledMoveIsFinishedByTheNextEnsure) {
  commit("a.md", "one");
  testing::write_file(worktree_ / "mine.md", "untracked\n");
  const std::string w = testing::path_text(worktree_);
  const std::string old_tip = git({"-C", w, "rev-parse", "HEAD"});
  const std::string git_dir = git({"-C", w, "rev-parse", "--absolute-git-dir"});
  std::string new_tip;
  {
    // The next tip, made on an index of its own as the sync makes it.
    testing::ScopedEnv index("GIT_INDEX_FILE", git_dir + "/scratch-index");
    git({"-C", w, "read-tree", "HEAD"});
    const auto blob =
        testing::run_command({"git", "-C", w, "hash-object", "-w", "--stdin"}, "two\n");
    ASSERT_EQ(blob.exit_code, 0) << blob.err;
    git({"-C", w, "update-index", "--cacheinfo",
         "100644," + blob.out.substr(0, blob.out.find_first_of("\r\n")) + ",a.md"});
    const std::string tree = git({"-C", w, "write-tree"});
    new_tip = git({"-C", w, "-c", "user.name=t", "-c", "user.email=t@t", "commit-tree", tree, "-p",
                   "HEAD", "-m", "next"});
  }
  testing::write_file(
      platform::path_from_utf8(git_dir) / "orv-sync-journal",
      "orv-sync-journal 1\nbranch a-quill\nold " + old_tip + "\nnew " + new_tip + "\n");
  git({"-C", w, "update-ref", "refs/heads/a-quill", new_tip, old_tip});

  ::testing::internal::CaptureStderr();
  auto ensured = ensure_worktree("quill");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ensured) << ensured.error().debug();
  EXPECT_NE(printed.find("tracked: finished the interrupted sync of a-quill"), std::string::npos)
      << printed;
  EXPECT_EQ(testing::read_file(worktree_ / "a.md"), "two\n");
  EXPECT_EQ(testing::read_file(worktree_ / "mine.md"), "untracked\n");
  EXPECT_FALSE(std::filesystem::exists(platform::path_from_utf8(git_dir) / "orv-sync-journal"));
  EXPECT_EQ(git({"-C", w, "status", "--porcelain"}), "?? mine.md");
}

}  // namespace
}  // namespace orv
