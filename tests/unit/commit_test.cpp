#include <gtest/gtest.h>

#include <filesystem>

#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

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
  SyncSettings enabled;
  enabled.state = SyncState::Enabled;
  enabled.remote_url = (home_ / "remote.git").string();
  ASSERT_TRUE(save_sync_settings(enabled));
  const std::string before = testing::read_file(home_ / "home" / "settings.json");
  auto log = home_ / "git-calls";
  testing::FakeProgram wrapper("git", "echo \"$*\" >> '" + log.string() + "'\nexec \"$REAL_GIT\" \"$@\"\n");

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
  testing::FakeProgram wrapper("git", "echo \"$*\" >> '" + log.string() + "'\nexec \"$REAL_GIT\" \"$@\"\n");
  auto committed = commit_agent_payload("qu ill", {"test.md"}, "m");
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind(), TrackedError::Kind::InvalidId);
  EXPECT_FALSE(std::filesystem::exists(log));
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
