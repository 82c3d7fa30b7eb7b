#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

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
  testing::FakeProgram git("git", testing::without_durable_settings_sh() +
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
  testing::FakeProgram git("git", testing::without_durable_settings_sh() +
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

// git names a worktree's administrative directory after it only when the name is free: of an
// agent and a project of the same id, the one added second gets "<id>1". Each call clears the
// lock of its own worktree, whichever was first.
TEST(StaleLockOfTheRightWorktree, AnAgentAndAProjectOfOneIdEachClearOnlyTheirOwnLock) {
  for (const bool project_first : {true, false}) {
    SCOPED_TRACE(project_first ? "project first" : "agent first");
    testing::IsolatedHome home;
    const auto make = [](WorktreeKind kind) {
      auto made = ensure_worktree_for(kind, "quill");
      ASSERT_TRUE(made) << made.error().debug();
    };
    make(project_first ? WorktreeKind::Project : WorktreeKind::Agent);
    make(project_first ? WorktreeKind::Agent : WorktreeKind::Project);
    const std::filesystem::path admin = tracked(home) / "seed" / "worktrees";
    const std::filesystem::path agent_lock =
        admin / (project_first ? "quill1" : "quill") / "index.lock";
    const std::filesystem::path project_lock =
        admin / (project_first ? "quill" : "quill1") / "index.lock";
    ASSERT_EQ(testing::read_file(agent_lock.parent_path() / "gitdir"),
              (tracked(home) / "agents" / "quill" / ".git").string() + "\n");
    const auto make_stale = [](const std::filesystem::path& lock) {
      testing::write_file(lock, "");
      std::filesystem::last_write_time(lock, std::filesystem::file_time_type::clock::now() - 120s);
    };

    make_stale(agent_lock);
    make_stale(project_lock);
    ASSERT_TRUE(ensure_worktree("quill"));
    EXPECT_FALSE(std::filesystem::exists(agent_lock)) << "the agent's own lock is cleared";
    EXPECT_TRUE(std::filesystem::exists(project_lock)) << "the agent cleared the project's lock";

    make_stale(agent_lock);
    ASSERT_TRUE(ensure_worktree_for(WorktreeKind::Project, "quill"));
    EXPECT_FALSE(std::filesystem::exists(project_lock)) << "the project's own lock is cleared";
    EXPECT_TRUE(std::filesystem::exists(agent_lock)) << "the project cleared the agent's lock";
  }
}

// git keeps its index lock empty until the end of its run, and the add of a large payload runs
// for minutes: a zero-byte lock older than a minute may be a live add's. Another thread's
// ensure_worktree for the agent (which does not wait for the agent's lock) must leave it.
TEST(StaleLockOfALiveRun, ALongAddKeepsItsLockWhileAnotherThreadEnsuresTheAgent) {
  testing::IsolatedHome home;
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  // Sparse, so it costs no disk: its size alone gives the add a limit of half a minute more.
  const std::filesystem::path large = *worktree / "large.bin";
  testing::write_file(large, "");
  std::filesystem::resize_file(large, std::uintmax_t{120} << 20);

  const std::filesystem::path lock = tracked(home) / "seed" / "worktrees" / "quill" / "index.lock";
  const std::filesystem::path stalled = home / "stalled";
  const std::filesystem::path go = home / "go";
  const auto q = [](const std::filesystem::path& path) { return "'" + path.string() + "'"; };
  // The add holds an empty lock, as git does while it works, until the test lets it go on; it
  // then fails as git does when its lock was taken away.
  std::string body = testing::git_command_sh();
  body += "if [ \"$cmd\" = add ] && [ ! -e " + q(stalled) + " ]; then\n";
  body += "  : > " + q(lock) + "; : > " + q(stalled) + "\n";
  body += "  while [ ! -e " + q(go) + " ]; do sleep 0.05; done\n";
  body += "  [ -e " + q(lock) + " ] || ";
  body += "{ echo 'fatal: Unable to write new index file' >&2; exit 128; }\n";
  body += "  rm -f " + q(lock) + "\n";
  body += "fi\n";
  body += "exec \"$REAL_GIT\" \"$@\"\n";
  testing::FakeProgram git("git", body);

  std::optional<Result<void, TrackedError>> committed;
  std::thread committer(
      [&committed] { committed = commit_agent_payload("quill", {"large.bin"}, "a long add"); });
  // However the test ends, the add is let go and the thread joined.
  struct LetGo {
    std::filesystem::path go;
    std::thread& thread;
    ~LetGo() {
      testing::write_file(go, "");
      if (thread.joinable()) thread.join();
    }
  } let_go{go, committer};

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (!std::filesystem::exists(stalled) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(stalled)) << "the add never started";
  std::filesystem::last_write_time(lock, std::filesystem::file_time_type::clock::now() - 120s);

  ::testing::internal::CaptureStderr();
  auto again = ensure_worktree("quill");
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_TRUE(std::filesystem::exists(lock)) << printed;
  EXPECT_EQ(printed, "");

  testing::write_file(go, "");
  committer.join();
  ASSERT_TRUE(committed.has_value());
  ASSERT_TRUE(*committed) << committed->error().debug();
  EXPECT_EQ(testing::git({"-C", worktree->string(), "log", "-1", "--format=%s"}), "a long add");
  EXPECT_EQ(testing::git({"-C", worktree->string(), "ls-files", "large.bin"}), "large.bin");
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
  testing::FakeProgram git("git", testing::without_durable_settings_sh() +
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
