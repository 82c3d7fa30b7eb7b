#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "platform/file_lock.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using testing::git;

class CommitPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
    w_ = worktree_.string();
  }
  std::string commit_count() { return git({"-C", w_, "rev-list", "--count", "HEAD"}); }

  testing::IsolatedHome home_;
  std::filesystem::path worktree_;
  std::string w_;
};

TEST_F(CommitPayload, CommitsWithTheFixedIdentityAndAStampedMessage) {
  testing::write_file(worktree_ / "test.md", "phase 35 test\n");
  auto committed = commit_agent_payload("quill", {"test.md"}, "phase 35 test");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(commit_count(), "2");
  EXPECT_EQ(git({"-C", w_, "log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
            "orv-bootstrap <" + std::string(kCommitterEmail) + ">|orv-bootstrap <" +
                std::string(kCommitterEmail) + ">");
  const std::string body = git({"-C", w_, "log", "-1", "--format=%B"});
  EXPECT_EQ(body.rfind("phase 35 test\n\nMachine: ", 0), 0u) << body;
  EXPECT_NE(body.find("\nProject: "), std::string::npos) << body;
  EXPECT_EQ(git({"-C", w_, "show", "HEAD:test.md"}), "phase 35 test");
}

TEST_F(CommitPayload, NothingToCommitFailsAndRunsNoSync) {
  ASSERT_TRUE(testing::save_enabled_sync((home_ / "remote.git").string()));
  const std::string before = testing::read_file(home_ / "home" / "settings.json");
  auto log = home_ / "git-calls";
  testing::FakeProgram wrapper(
      "git", "echo \"$*\" >> '" + log.string() + "'\nexec \"$REAL_GIT\" \"$@\"\n");

  auto committed = commit_agent_payload("quill", {}, "nothing");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), TrackedError::Kind::GitFailed);
  EXPECT_EQ(commit_count(), "1");
  const std::string calls = testing::read_file(log);
  for (const char* sync_step : {" stash ", " fetch ", " push "}) {
    EXPECT_EQ(calls.find(sync_step), std::string::npos) << calls;
  }
  EXPECT_EQ(testing::read_file(home_ / "home" / "settings.json"), before);
}

TEST_F(CommitPayload, PathsThatLookLikeOptionsAreStagedAsPaths) {
  testing::write_file(worktree_ / "-A", "dash\n");
  testing::write_file(worktree_ / "--chmod=+x", "chmod\n");
  testing::write_file(worktree_ / "bystander", "must stay untracked\n");
  auto committed = commit_agent_payload("quill", {"-A", "--chmod=+x"}, "odd names");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(git({"-C", w_, "show", "--name-only", "--format=", "HEAD"}), "--chmod=+x\n-A");
  EXPECT_EQ(git({"-C", w_, "ls-files", "bystander"}), "");
}

TEST_F(CommitPayload, AMissingPathFailsAndCommitsNothing) {
  testing::write_file(worktree_ / "real.md", "x\n");
  auto committed = commit_agent_payload("quill", {"real.md", "missing.md"}, "m");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), TrackedError::Kind::GitFailed);
  EXPECT_NE(committed.error().text().find("missing.md"), std::string::npos);
  EXPECT_EQ(commit_count(), "1");
}

TEST_F(CommitPayload, AnEmptyMessageAndAnEmptyPathListCommitWhatIsStaged) {
  testing::write_file(worktree_ / "staged.md", "x\n");
  git({"-C", w_, "add", "staged.md"});
  auto committed = commit_agent_payload("quill", {}, "");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(commit_count(), "2");
  EXPECT_EQ(git({"-C", w_, "log", "-1", "--format=%s"}).rfind("Machine: ", 0), 0u);
}

TEST_F(CommitPayload, AUserWhoSignsCommitsStillGetsUnsignedPayloadCommits) {
  auto config = home_ / "signing-gitconfig";
  testing::write_file(config, "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = /bin/false\n");
  testing::ScopedEnv global("GIT_CONFIG_GLOBAL", config.string());
  testing::write_file(worktree_ / "test.md", "x\n");
  auto committed = commit_agent_payload("quill", {"test.md"}, "unsigned");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(commit_count(), "2");
}

TEST_F(CommitPayload, AnInvalidIdRunsNoGit) {
  auto log = home_ / "git-calls";
  testing::FakeProgram wrapper(
      "git", "echo \"$*\" >> '" + log.string() + "'\nexec \"$REAL_GIT\" \"$@\"\n");
  auto committed = commit_agent_payload("qu ill", {"test.md"}, "m");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), TrackedError::Kind::InvalidId);
  EXPECT_FALSE(std::filesystem::exists(log));
}

// ---- The agent's lock ----------------------------------------------------------------------

// Another process's hold on the lock is stood in for by a second handle of this process, which
// conflicts in the same way.
std::filesystem::path agent_lock(std::string_view id) {
  std::filesystem::path path = agent_worktree_dir(id);
  path += ".lock";
  return path;
}

TEST_F(CommitPayload, TheAgentsLockIsHeldAcrossTheCommitAndItsSync) {
  if (testing::run_command({"sh", "-c", "command -v flock"}).exit_code != 0) {
    GTEST_SKIP() << "flock (util-linux) is not installed";
  }
  const auto remote = home_ / "remote.git";
  git({"init", "-q", "--bare", remote.string()});
  ASSERT_TRUE(testing::save_enabled_sync(remote.string()));
  // For each step, whether another process could have taken the lock then: 0 yes, 75 no. The
  // wiring of origin (`git remote add`) comes before the commit, outside the lock.
  const auto log = home_ / "lock-during";
  const std::string probe = "flock -n -E 75 '" + agent_lock("quill").string() +
                            "' true; echo \"$step $?\" >> '" + log.string() + "'";
  const std::string script =
      "[ \"$3\" = remote ] || for step in \"$@\"; do case $step in "
      "add|commit|stash|fetch|rebase|push) " +
      probe +
      "; break;; esac; done\n"
      "exec \"$REAL_GIT\" \"$@\"\n";
  // Another machine has pushed first, so the sync sets the worktree aside and rebases.
  testing::write_file(worktree_ / "first.md", "first\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"first.md"}, "first"));
  testing::push_from_another_clone(remote, "a-quill", home_ / "other", "other.md", "other\n",
                                   "elsewhere");
  testing::FakeProgram wrapper("git", script);
  testing::write_file(worktree_ / "test.md", "locked\n");
  auto committed = commit_agent_payload("quill", {"test.md"}, "under the lock");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(testing::read_file(log), "add 75\ncommit 75\nfetch 75\nstash 75\nrebase 75\npush 75\n");
  EXPECT_EQ(git({"-C", remote.string(), "log", "-1", "--format=%s", "a-quill"}), "under the lock");
  // Released at the end.
  EXPECT_TRUE(platform::FileLock::acquire(agent_lock("quill"), platform::FileLock::Clock::now()));
}

TEST_F(CommitPayload, ACommitWaitsForTheHolderOfTheAgentsLock) {
  auto held = platform::FileLock::acquire(agent_lock("quill"), platform::FileLock::Clock::now());
  ASSERT_TRUE(held);
  std::thread holder([&held] {
    std::this_thread::sleep_for(300ms);
    held->release();
  });
  testing::write_file(worktree_ / "test.md", "waited\n");
  const auto start = std::chrono::steady_clock::now();
  auto committed = commit_agent_payload("quill", {"test.md"}, "after the wait");
  const auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_GE(waited, 300ms);
  EXPECT_EQ(git({"-C", w_, "log", "-1", "--format=%s"}), "after the wait");
}

TEST_F(CommitPayload, ASyncOfTheAgentsBranchWaitsForTheHolderOfItsLock) {
  const auto remote = home_ / "remote.git";
  git({"init", "-q", "--bare", remote.string()});
  ASSERT_TRUE(testing::save_enabled_sync(remote.string()));
  auto held = platform::FileLock::acquire(agent_lock("quill"), platform::FileLock::Clock::now());
  ASSERT_TRUE(held);
  std::thread holder([&held] {
    std::this_thread::sleep_for(300ms);
    held->release();
  });
  const auto start = std::chrono::steady_clock::now();
  auto synced = sync_agent_branch("quill");
  const auto waited = std::chrono::steady_clock::now() - start;
  holder.join();
  ASSERT_TRUE(synced) << synced.error().debug();
  EXPECT_GE(waited, 300ms);
  EXPECT_EQ(git({"-C", remote.string(), "rev-parse", "a-quill"}),
            git({"-C", w_, "rev-parse", "HEAD"}));
  EXPECT_EQ(sync_agent_branch("qu ill").error().kind(), TrackedError::Kind::InvalidId);
}

TEST_F(CommitPayload, ALockFileThatCannotBeOpenedDoesNotStopTheCommit) {
  std::filesystem::create_directories(agent_lock("quill"));
  testing::write_file(worktree_ / "test.md", "no lock\n");
  auto committed = commit_agent_payload("quill", {"test.md"}, "without the lock");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(commit_count(), "2");
}

TEST(CommitPayloadWithoutGit, GitMissingGivesGitUnavailable) {
  testing::IsolatedHome home;
  testing::TempDir empty;
  testing::ScopedEnv path("PATH", empty.path().string());
  auto committed = commit_agent_payload("quill", {"test.md"}, "m");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), TrackedError::Kind::GitUnavailable);
}

}  // namespace
}  // namespace orv
