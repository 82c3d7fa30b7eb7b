#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "orv/home.hpp"
#include "orv/tracked.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using testing::git;

std::filesystem::path tracked(const testing::IsolatedHome& home) {
  return home / "home" / "psyches" / "tracked";
}

TEST(EnsureWorktree, CreatesTheAgentsWorktreeOnItsBranchFromTheSeed) {
  testing::IsolatedHome home;
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  EXPECT_EQ(*worktree, tracked(home) / "agents" / "quill");
  const std::string w = worktree->string();
  EXPECT_EQ(git({"-C", w, "rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(git({"-C", w, "rev-parse", "HEAD"}),
            git({"-C", (tracked(home) / "seed").string(), "rev-parse", "main"}));
  EXPECT_TRUE(std::filesystem::is_regular_file(*worktree / ".git"));

  auto project = ensure_worktree_for(WorktreeKind::Project, "site");
  ASSERT_TRUE(project) << project.error().debug();
  EXPECT_EQ(*project, tracked(home) / "projects" / "site");
  EXPECT_EQ(git({"-C", project->string(), "rev-parse", "--abbrev-ref", "HEAD"}), "p-site");
}

TEST(EnsureWorktree, SecondCallReusesTheWorktreeWithoutAddingIt) {
  testing::IsolatedHome home;
  ASSERT_TRUE(ensure_worktree("quill"));
  auto log = home / "git-calls";
  testing::FakeProgram wrapper(
      "git", "echo \"$*\" >> '" + log.string() + "'\nexec \"$REAL_GIT\" \"$@\"\n");
  auto again = ensure_worktree("quill");
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::read_file(log).find("worktree add"), std::string::npos);
}

TEST(EnsureWorktree, ALostWorktreeDirectoryIsReattachedToItsBranch) {
  testing::IsolatedHome home;
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree);
  const std::string w = worktree->string();
  testing::write_file(*worktree / "note.md", "kept\n");
  git({"-C", w, "add", "note.md"});
  git({"-C", w, "commit", "-q", "-m", "remember"});
  const std::string head = git({"-C", w, "rev-parse", "HEAD"});

  std::filesystem::remove_all(*worktree);
  auto again = ensure_worktree("quill");
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(git({"-C", w, "rev-parse", "HEAD"}), head);
  EXPECT_EQ(git({"-C", w, "rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(testing::read_file(*worktree / "note.md"), "kept\n");
}

TEST(EnsureWorktree, AddFailureWithOtherWordsIsWorktreeFailedWithGitsMessage) {
  testing::IsolatedHome home;
  ASSERT_TRUE(ensure_tracked_repo());
  testing::FakeProgram git("git",
                           "[ \"$3\" = worktree ] && [ \"$4\" = add ] && "
                           "{ echo 'fatal: disk on fire' >&2; exit 128; }\n"
                           "exec \"$REAL_GIT\" \"$@\"\n");
  auto worktree = ensure_worktree("quill");
  ASSERT_FALSE(worktree);
  EXPECT_EQ(worktree.error().kind(), TrackedError::Kind::WorktreeFailed);
  EXPECT_EQ(worktree.error().message(), "worktree add failed: fatal: disk on fire\n");
}

TEST(EnsureWorktree, AHangingWorktreeAddTimesOutWithItsOwnMessage) {
  testing::IsolatedHome home;
  ASSERT_TRUE(ensure_tracked_repo());
  testing::FakeProgram git("git",
                           "[ \"$3\" = worktree ] && [ \"$4\" = add ] && exec sleep 30\n"
                           "exec \"$REAL_GIT\" \"$@\"\n");
  auto start = std::chrono::steady_clock::now();
  auto worktree = ensure_worktree("quill");
  ASSERT_FALSE(worktree);
  EXPECT_EQ(worktree.error().kind(), TrackedError::Kind::GitFailed);
  EXPECT_EQ(worktree.error().text(), "worktree add timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

class StaleLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_worktree("quill"));
    lock_ = tracked(home_) / "seed" / "worktrees" / "quill" / "index.lock";
  }
  void make_lock(std::string_view content, std::chrono::seconds age) {
    testing::write_file(lock_, content);
    std::filesystem::last_write_time(lock_, std::filesystem::file_time_type::clock::now() - age);
  }
  testing::IsolatedHome home_;
  std::filesystem::path lock_;
};

TEST_F(StaleLock, AnOldEmptyLockIsRemovedWithAMessage) {
  make_lock("", 61s);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_worktree("quill"));
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(lock_));
  EXPECT_EQ(printed, "tracked: removed stale index.lock at " + git_path_string(lock_) +
                         " (>60s old, 0 bytes)\n");
}

TEST_F(StaleLock, YoungNonEmptyAndFutureLocksAreKept) {
  const struct {
    const char* what;
    std::string content;
    std::chrono::seconds age;
  } cases[] = {
      {"sixty seconds old", "", 60s - 1s},
      {"non-empty and old", "x", 3600s},
      {"dated in the future", "", -3600s},
  };
  for (const auto& c : cases) {
    make_lock(c.content, c.age);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(ensure_worktree("quill"));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.what;
    EXPECT_TRUE(std::filesystem::exists(lock_)) << c.what;
  }
}

class Salvage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_tracked_repo());
    worktree_ = tracked(home_) / "agents" / "quill";
    std::filesystem::create_directories(worktree_ / "sub");
    testing::write_file(worktree_ / "live_context.md", "written while git was away\n");
    testing::write_file(worktree_ / "sub" / "deep.txt", "deep\n");
  }
  void expect_restored() {
    EXPECT_EQ(testing::read_file(worktree_ / "live_context.md"), "written while git was away\n");
    EXPECT_EQ(testing::read_file(worktree_ / "sub" / "deep.txt"), "deep\n");
    EXPECT_TRUE(std::filesystem::exists(worktree_ / ".git"));
    for (const auto& entry : std::filesystem::directory_iterator(worktree_.parent_path())) {
      EXPECT_EQ(entry.path().filename().string().find(".salvage-"), std::string::npos)
          << "aside directory left behind: " << entry.path();
    }
  }
  testing::IsolatedHome home_;
  std::filesystem::path worktree_;
};

TEST_F(Salvage, APrepopulatedDirectoryBecomesAWorktreeWithItsEntriesBack) {
  ::testing::internal::CaptureStderr();
  auto result = ensure_worktree("quill");
  std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().debug();
  EXPECT_EQ(*result, worktree_);
  expect_restored();
  EXPECT_EQ(git({"-C", worktree_.string(), "rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(printed, "tracked: salvaged pre-populated " + worktree_.string() +
                         "/ (moved aside, materialized worktree, restored 2 entries)\n");
}

TEST_F(Salvage, AnExistingBranchIsAttachedAndItsFilesAreOverwrittenByTheSalvagedOnes) {
  const std::string seed = (tracked(home_) / "seed").string();
  // Give a-quill a commit holding live_context.md, then drop its worktree registration.
  auto scratch = tracked(home_) / "scratch";
  git({"-C", seed, "worktree", "add", "-q", scratch.string(), "-b", "a-quill", "main"});
  testing::write_file(scratch / "live_context.md", "from the branch\n");
  git({"-C", scratch.string(), "add", "live_context.md"});
  git({"-C", scratch.string(), "commit", "-q", "-m", "branch version"});
  git({"-C", seed, "worktree", "remove", "--force", scratch.string()});

  auto result = ensure_worktree("quill");
  ASSERT_TRUE(result) << result.error().debug();
  expect_restored();
  EXPECT_EQ(git({"-C", worktree_.string(), "log", "-1", "--format=%s"}), "branch version");
}

TEST_F(Salvage, AFailingGitRollsTheDirectoryBack) {
  testing::FakeProgram git("git",
                           "[ \"$3\" = worktree ] && [ \"$4\" = add ] && "
                           "{ echo \"fatal: '$5' already exists\" >&2; exit 128; }\n"
                           "exec \"$REAL_GIT\" \"$@\"\n");
  auto result = salvage_prepopulated_worktree((tracked(home_) / "seed").string(), "../agents/quill",
                                              "a-quill", worktree_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TrackedError::Kind::WorktreeFailed);
  EXPECT_EQ(result.error().text().rfind(
                "salvage: worktree add retry against empty target failed (rolled back from " +
                    worktree_.string() + ".salvage-",
                0),
            0u)
      << result.error().text();
  EXPECT_EQ(testing::read_file(worktree_ / "live_context.md"), "written while git was away\n");
  EXPECT_FALSE(std::filesystem::exists(worktree_ / ".git"));
  // Through ensure_worktree the fallback's own git message is what the caller sees.
  auto through = ensure_worktree("quill");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(),
            "worktree add failed: fatal: '../agents/quill' already exists\n");
  EXPECT_EQ(testing::read_file(worktree_ / "live_context.md"), "written while git was away\n");
}

TEST_F(Salvage, AWorktreeNameThatIsNotUnicodeIsLeftUntouched) {
  auto odd = worktree_.parent_path() / "bad\xFF";
  std::filesystem::create_directory(odd);
  auto result =
      salvage_prepopulated_worktree((tracked(home_) / "seed").string(), "../agents/x", "a-x", odd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "salvage: worktree path has no usable file_name");
  EXPECT_TRUE(std::filesystem::is_directory(odd));
}

}  // namespace
}  // namespace orv
