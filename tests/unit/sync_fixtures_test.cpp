#include <gtest/gtest.h>

#include "common/sync_fixtures.hpp"
#include "platform/env.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace orv::fixtures {
namespace {

namespace fake = testing::fake;

// Named at build time; resolved before any test changes the current directory (under Wine a path
// without a drive is on the current drive).
const std::string kSyncPostCommit = testing::path_text(
    std::filesystem::absolute(platform::path_from_utf8(ORV_SYNC_POST_COMMIT_EXE)));

TEST(SyncPostCommitExecutable, WithoutGitItPrintsTheSkipLineAndPasses) {
  testing::TempDir empty;
  testing::TempDir tmp;
  platform::ProcessSpec request;
  request.program = kSyncPostCommit;
  // The temporary directory is TMPDIR on POSIX, TMP (then TEMP) on Windows.
  request.env_overrides = {{"PATH", testing::path_text(empty.path())},
                           {"TMPDIR", testing::path_text(tmp.path())},
                           {"TMP", testing::path_text(tmp.path())},
                           {"TEMP", testing::path_text(tmp.path())}};
  auto run = platform::run_process(request);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 0) << run->out << run->err;
  // Standard error is in text mode, which ends lines with CR LF on Windows.
  std::erase(run->err, '\r');
  EXPECT_NE(run->err.find("skip sync_post_commit_updates_remote: git not on PATH\n"),
            std::string::npos)
      << run->err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path())) << "no temporary directory may be made";
}

TEST(SyncPostCommitExecutable, PassesWithARelativeTemporaryDirectory) {
  const std::string exe = testing::path_text(std::filesystem::absolute(ORV_SYNC_POST_COMMIT_EXE));
  testing::TempDir work;
  std::filesystem::create_directories(work.path() / "relative-tmp");
  testing::ScopedCurrentDir cwd(work.path());
  // Every name a platform takes its temporary directory from.
  testing::ScopedEnv tmpdir("TMPDIR", "relative-tmp");
  testing::ScopedEnv tmp("TMP", "relative-tmp");
  testing::ScopedEnv temp("TEMP", "relative-tmp");
  auto run = testing::run_command({exe});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[  PASSED  ] 1 test"), std::string::npos) << run.out;
}

TEST(InitBareRemote, FallsBackWhenGitRejectsTheBranchOption) {
  testing::TempDir dir;
  testing::FakeProgram git("git", {{"--initial-branch=main",
                                    {fake::err("error: unknown option\n"), fake::exit_with(129)}},
                                   {"", {fake::run_real_git()}}});
  init_bare_remote(dir.path() / "nested" / "remote.git");
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "nested" / "remote.git" / "HEAD"));
}

TEST(InitBareRemote, WhenBothAttemptsFailTheSecondStandardErrorIsReported) {
  testing::TempDir dir;
  testing::FakeProgram git("git",
                           {{"--initial-branch=main", {fake::err("first\n"), fake::exit_with(1)}},
                            {"", {fake::err("second \xFF\n"), fake::exit_with(1)}}});
  try {
    init_bare_remote(dir.path() / "remote.git");
    FAIL() << "expected a fixture failure";
  } catch (const FixtureFailure& failure) {
    EXPECT_STREQ(failure.what(), "git init --bare failed: second \xEF\xBF\xBD\n");
  }
}

TEST(GitIn, ReturnsNormallyOnFailureAndFailsOnlyWhenGitCannotStart) {
  testing::TempDir dir;
  GitOutput output = git_in(dir.path(), {"rev-parse", "HEAD"});
  EXPECT_NE(output.exit_code, 0);
  EXPECT_FALSE(output.err.empty());

  testing::TempDir empty;
  testing::ScopedEnv path("PATH", testing::path_text(empty.path()));
  try {
    git_in(dir.path(), {"status"});
    FAIL() << "expected a fixture failure";
  } catch (const FixtureFailure& failure) {
    EXPECT_EQ(std::string(failure.what()).rfind("git spawn failed: ", 0), 0u) << failure.what();
  }
}

TEST(RemoteBranchLog, IsEmptyWhenTheBranchDoesNotExist) {
  testing::TempDir dir;
  init_bare_remote(dir.path() / "remote.git");
  EXPECT_EQ(remote_branch_log(dir.path() / "remote.git"), "");
}

TEST(HomeGuard, RestoresASetValueAndRemovesAnUnsetOrInvalidOne) {
  {
    testing::ScopedEnv before("ORV_HOME", "/previous");
    {
      HomeGuard guard("/tmp/x");
      EXPECT_EQ(*platform::get_env("ORV_HOME"), "/tmp/x");
      EXPECT_EQ(guard.previous(), "/previous");
    }
    EXPECT_EQ(*platform::get_env("ORV_HOME"), "/previous");
  }
  std::vector<std::optional<std::string>> unusable = {std::nullopt};
#ifndef _WIN32
  unusable.push_back("\xFF");  // POSIX variables are bytes; Windows ones cannot hold this
#endif
  for (const auto& before : unusable) {
    testing::ScopedEnv set("ORV_HOME", before);
    {
      HomeGuard guard("/tmp/x");
      EXPECT_EQ(guard.previous(), std::nullopt);
    }
    EXPECT_FALSE(platform::get_env("ORV_HOME").has_value());
  }
}

TEST(RemoteUrlText, TurnsBackslashesIntoSlashesAndNothingElse) {
  EXPECT_EQ(remote_url_text("C:\\T\\x\\fake-remote.git"), "C:/T/x/fake-remote.git");
  EXPECT_EQ(remote_url_text("/tmp/.tmpAb/fake-remote.git"), "/tmp/.tmpAb/fake-remote.git");
}

}  // namespace
}  // namespace orv::fixtures
