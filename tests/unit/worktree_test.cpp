/*
 * Runs the worktree code against real git in isolated homes: creating and reusing worktrees,
 * migrating old files, clearing stale index locks, and salvaging directories that were filled
 * before git knew them. ensure_worktree takes no home argument, so an IsolatedHome has to exist
 * before the first call and outlive the last. Where a failure or a delay must be staged, a
 * FakeProgram named git answers chosen commands and hands the rest to real git. The outcome is
 * then read back through git itself, the file system, the error and the captured stderr.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "common/limits.hpp"
#include "orv/home.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using testing::git;
using testing::path_text;
namespace fake = testing::fake;

// The home in use is the directory named home inside the isolated one. Files a test puts directly
// under the isolated directory, such as logs and markers, thus stay out of the tracked repository.
std::filesystem::path tracked(const testing::IsolatedHome& home) {
  return home / "home" / "psyches" / "tracked";
}

TEST(EnsureWorktree, CreatesTheAgentsWorktreeOnItsBranchFromTheSeed) {
  testing::IsolatedHome home;
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  EXPECT_EQ(*worktree, tracked(home) / "agents" / "quill");
  const std::string w = path_text(*worktree);
  EXPECT_EQ(git({"-C", w, "rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  // The new branch starts with no commit of its own, so its HEAD is the very commit main has in
  // the seed.
  EXPECT_EQ(git({"-C", w, "rev-parse", "HEAD"}),
            git({"-C", path_text(tracked(home) / "seed"), "rev-parse", "main"}));
  // A linked worktree has a .git file pointing to its administrative directory; a separate
  // repository would have a directory here.
  EXPECT_TRUE(std::filesystem::is_regular_file(*worktree / ".git"));

  auto project = ensure_worktree_for(WorktreeKind::Project, "site");
  ASSERT_TRUE(project) << project.error().debug();
  // Projects share the seed with agents but have their own parent directory and the branch prefix
  // p- in place of a-, so one id can serve both kinds.
  EXPECT_EQ(*project, tracked(home) / "projects" / "site");
  EXPECT_EQ(git({"-C", path_text(*project), "rev-parse", "--abbrev-ref", "HEAD"}), "p-site");
}

TEST(EnsureWorktree, SecondCallReusesTheWorktreeWithoutAddingIt) {
  testing::IsolatedHome home;
  ASSERT_TRUE(ensure_worktree("quill"));
  auto log = home / "git-calls";
  // Installed after the first call, so the log holds the commands of the second call alone. Each
  // command is logged and then run by real git, which leaves the behaviour as it is.
  testing::FakeProgram wrapper("git", {{"", {fake::log_args(log), fake::run_real_git()}}});
  auto again = ensure_worktree("quill");
  ASSERT_TRUE(again);
  EXPECT_EQ(testing::read_file(log).find("worktree add"), std::string::npos);
}

TEST(EnsureWorktree, ALostWorktreeDirectoryIsReattachedToItsBranch) {
  testing::IsolatedHome home;
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree);
  const std::string w = path_text(*worktree);
  // This commit exists on a-quill and not on main, so the head compared below tells a reattached
  // branch from one started afresh from the seed.
  testing::write_file(*worktree / "note.md", "kept\n");
  git({"-C", w, "add", "note.md"});
  git({"-C", w, "commit", "-q", "-m", "remember"});
  const std::string head = git({"-C", w, "rev-parse", "HEAD"});

  // Deletes the checkout behind git's back: the seed still holds the branch and the registration
  // of the now missing directory.
  std::filesystem::remove_all(*worktree);
  auto again = ensure_worktree("quill");
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(git({"-C", w, "rev-parse", "HEAD"}), head);
  EXPECT_EQ(git({"-C", w, "rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  // The file was deleted with the directory, so its content can only have come back from the
  // commit.
  EXPECT_EQ(testing::read_file(*worktree / "note.md"), "kept\n");
}

TEST(EnsureWorktree, AddFailureWithOtherWordsIsWorktreeFailedWithGitsMessage) {
  testing::IsolatedHome home;
  // The repository is set up with real git before the fake is installed, so the staged failure
  // meets the worktree add and not the set-up.
  ASSERT_TRUE(ensure_tracked_repo());
  testing::FakeProgram git(
      "git", {{"worktree add", {fake::err("fatal: disk on fire\n"), fake::exit_with(128)}},
              {"", {fake::run_real_git()}}});
  auto worktree = ensure_worktree("quill");
  ASSERT_FALSE(worktree);
  EXPECT_EQ(worktree.error().kind(), TrackedError::Kind::WorktreeFailed);
  // Git's stderr is passed on word for word, including its final newline.
  EXPECT_EQ(worktree.error().message(), "worktree add failed: fatal: disk on fire\n");
}

TEST(EnsureWorktree, AHangingWorktreeAddTimesOutWithItsOwnMessage) {
  testing::IsolatedHome home;
  ASSERT_TRUE(ensure_tracked_repo());
  testing::FakeProgram git("git",
                           {{"worktree add", {fake::sleep(30s)}}, {"", {fake::run_real_git()}}});
  auto start = std::chrono::steady_clock::now();
  auto worktree = ensure_worktree("quill");
  ASSERT_FALSE(worktree);
  // A timeout is reported as GitFailed, unlike an add that ran and failed, which is
  // WorktreeFailed.
  EXPECT_EQ(worktree.error().kind(), TrackedError::Kind::GitFailed);
  EXPECT_EQ(worktree.error().text(), "worktree add timed out");
  // The set-up limit (longer under Wine) and a generous margin.
  EXPECT_LT(std::chrono::steady_clock::now() - start, limits::kSetup + 8s);
}

// Wherever the home lies, git finds the worktree, a legacy file is migrated into it, a filled
// directory is salvaged and a payload committed, and messages show the path as the platform
// spells it (on Windows with its drive and backslashes, never in the extended-length form the
// system is given for deep paths).
TEST(WorktreeInAnyHome, GitFindsItAndMessagesShowThePathAsThePlatformSpellsIt) {
  // Four parts of 60 characters, their separators and /home make 248 characters; /psyches/tracked
  // brings that to 264, past 260 even before the isolated directory is put in front. Each single
  // name stays below the usual limit of 255.
  const std::string deep_part(60, 'd');
  const struct {
    const char* what;
    std::filesystem::path below;  // the home, below a fresh directory
  } cases[] = {
      {"a plain home", "home"},
      {"a home whose name is not ASCII", platform::path_from_utf8("Zo\xC3\xAB \xC3\x9Cn\xC3\xAF"
                                                                  "code \xE5\xAE\xB6") /
                                             "home"},
      {"a home deeper than 260 characters",
       std::filesystem::path(deep_part) / deep_part / deep_part / deep_part / "home"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::IsolatedHome isolated;
    const std::filesystem::path home = isolated.path() / c.below;
    // platform::create_directories returns an error, so false means success.
    ASSERT_FALSE(platform::create_directories(home));
    // Points the calls below at the nested home instead of the one the isolated directory
    // provides.
    testing::ScopedEnv orv_home("ORV_HOME", path_text(home));
    const std::filesystem::path tracked = home / "psyches" / "tracked";
    // Two old states are laid out before the first call: a filled directory for owl, which needs
    // salvaging, and a flat quill.md, which needs migrating.
    ASSERT_FALSE(platform::create_directories(tracked / "agents" / "owl"));
    testing::write_file(tracked / "quill.md", "context\n");
    testing::write_file(tracked / "agents" / "owl" / "notes.md", "kept\n");

    ::testing::internal::CaptureStderr();
    auto quill = ensure_worktree("quill");
    auto owl = ensure_worktree("owl");
    // Capturing ends before the first assertion, because a failed ASSERT returns at once and would
    // leave stderr redirected.
    const std::string printed = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(quill) << quill.error().debug();
    ASSERT_TRUE(owl) << owl.error().debug();
    EXPECT_EQ(*quill, tracked / "agents" / "quill");
    EXPECT_EQ(*owl, tracked / "agents" / "owl");
    EXPECT_EQ(printed,
              "migrated 1 agents to forked layout\n"
              "tracked: salvaged pre-populated " +
                  path_text(tracked / "agents" / "owl") +
                  "/ (moved aside, materialized worktree, restored 1 entries)\n");
    EXPECT_EQ(printed.find("\\\\?\\"), std::string::npos) << printed;

    const std::string q = path_text(*quill), o = path_text(*owl);
    EXPECT_EQ(git({"-C", q, "rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
    EXPECT_EQ(git({"-C", q, "log", "-1", "--format=%s"}),
              "migrate: quill \u2014 import legacy flat layout");
    // Migration renames as well as moves: the text of the flat quill.md becomes live_context.md in
    // the agent's worktree.
    EXPECT_EQ(testing::read_file(*quill / "live_context.md"), "context\n");
    EXPECT_EQ(git({"-C", o, "rev-parse", "--abbrev-ref", "HEAD"}), "a-owl");
    auto committed = commit_agent_payload("owl", {"notes.md"}, "notes");
    ASSERT_TRUE(committed) << committed.error().debug();
    EXPECT_EQ(git({"-C", o, "log", "-1", "--format=%s"}), "notes");
    // The file ends in a newline but the expected text does not, since the git helper gives its
    // output without the final one.
    EXPECT_EQ(git({"-C", o, "show", "HEAD:notes.md"}), "kept");
    // An empty status shows that salvage left no stray file in the worktree and that the commit
    // took in all of the payload.
    EXPECT_EQ(git({"-C", o, "status", "--porcelain"}), "");
  }
}

// Gives each test a registered worktree for quill. ensure_worktree must run first, because the add
// is what creates the administrative directory under the seed in which the lock is placed; the
// lock does not lie in the worktree itself.
class StaleLock : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_worktree("quill"));
    lock_ = tracked(home_) / "seed" / "worktrees" / "quill" / "index.lock";
  }
  // The time is set after writing, since writing would reset it. A negative age gives a time in
  // the future.
  void make_lock(std::string_view content, std::chrono::seconds age) {
    testing::write_file(lock_, content);
    std::filesystem::last_write_time(lock_, std::filesystem::file_time_type::clock::now() - age);
  }
  testing::IsolatedHome home_;
  std::filesystem::path lock_;
};

TEST_F(StaleLock, AnOldEmptyLockIsRemovedWithAMessage) {
  // One second past the limit, and empty: both conditions for removal hold.
  make_lock("", 61s);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(ensure_worktree("quill"));
  std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(std::filesystem::exists(lock_));
  EXPECT_EQ(printed, "tracked: removed stale index.lock at " + git_path_string(lock_) +
                         " (>60s old, 0 bytes)\n");
}

// Each case breaks one condition for removal. The first is dated 59 seconds back rather than 60,
// because the lock goes on ageing between make_lock and the check and would otherwise cross the
// limit.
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
    // Overwrites the lock kept by the previous case, so content and age are set anew each time.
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
    // A failed ASSERT in here returns from the lambda alone; the test itself would go on.
    const auto make = [](WorktreeKind kind) {
      auto made = ensure_worktree_for(kind, "quill");
      ASSERT_TRUE(made) << made.error().debug();
    };
    make(project_first ? WorktreeKind::Project : WorktreeKind::Agent);
    make(project_first ? WorktreeKind::Agent : WorktreeKind::Project);
    const std::filesystem::path admin = tracked(home) / "seed" / "worktrees";
    // With the project added first, it holds the name quill and the agent gets quill1; with the
    // agent first it is the other way round.
    const std::filesystem::path agent_lock =
        admin / (project_first ? "quill1" : "quill") / "index.lock";
    const std::filesystem::path project_lock =
        admin / (project_first ? "quill" : "quill1") / "index.lock";
    const std::filesystem::path agent_git = tracked(home) / "agents" / "quill" / ".git";
    // The gitdir file in an administrative directory names the .git file of its worktree. Checking
    // it first proves that agent_lock really belongs to the agent, on which the expectations below
    // rest.
    const std::string registered = testing::read_file(agent_lock.parent_path() / "gitdir");
#ifdef _WIN32
    // Under Wine the bridge's git writes the Unix spelling of the same directory.
    ASSERT_TRUE(!registered.empty() && registered.back() == '\n') << registered;
    // The final newline is cut off before the text is taken as a path. The comparison is by file
    // identity, because the spelling may differ.
    ASSERT_TRUE(std::filesystem::equivalent(
        platform::path_from_utf8(registered.substr(0, registered.size() - 1)), agent_git))
        << registered;
#else
    ASSERT_EQ(registered, agent_git.string() + "\n");
#endif
    const auto make_stale = [](const std::filesystem::path& lock) {
      testing::write_file(lock, "");
      std::filesystem::last_write_time(lock, std::filesystem::file_time_type::clock::now() - 120s);
    };

    // Both locks are equally old and empty, so the one that survives does so because of whose it
    // is and not because of its age.
    make_stale(agent_lock);
    make_stale(project_lock);
    ASSERT_TRUE(ensure_worktree("quill"));
    EXPECT_FALSE(std::filesystem::exists(agent_lock)) << "the agent's own lock is cleared";
    EXPECT_TRUE(std::filesystem::exists(project_lock)) << "the agent cleared the project's lock";

    // The previous call removed the agent's lock, so it is made again; the project's is still
    // there and still old enough.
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
  // 120 shifted left by 20 is 125,829,120 bytes, or 120 MiB.
  std::filesystem::resize_file(large, std::uintmax_t{120} << 20);

  const std::filesystem::path lock = tracked(home) / "seed" / "worktrees" / "quill" / "index.lock";
  // These marker files are the handshake with the fake add. stalled says that the lock is in
  // place, which is why the fake touches it after the lock; go releases the add; resuming carries
  // the decision from the first rule to the second. Any later add finds stalled present and
  // resuming gone, and so reaches real git.
  const std::filesystem::path stalled = home / "stalled";
  const std::filesystem::path go = home / "go";
  const std::filesystem::path resuming = home / "resuming";
  // The first add holds an empty lock, as git does while it works, until the test lets it go
  // on; it then fails as git does when its lock was taken away, or else removes its lock and
  // goes on as git (the second rule, which only that add is resuming into).
  testing::FakeProgram git(
      "git",
      {{"add",
        {fake::if_missing(stalled), fake::touch(lock), fake::touch(stalled), fake::wait_for(go),
         fake::touch(resuming), fake::if_missing(lock), fake::remove(resuming),
         fake::err("fatal: Unable to write new index file\n"), fake::exit_with(128)}},
       {"add",
        {fake::if_exists(resuming), fake::remove(resuming), fake::remove(lock),
         fake::run_real_git()}},
       {"", {fake::run_real_git()}}});

  // Filled in by the committer thread and read after join, so the two threads never touch it at
  // the same time.
  std::optional<Result<void, TrackedError>> committed;
  std::thread committer(
      [&committed] { committed = commit_agent_payload("quill", {"large.bin"}, "a long add"); });
  // However the test ends, the add is let go and the thread joined.
  struct LetGo {
    // let_go is declared after the thread and is thus destroyed before it; destroying a thread
    // that is still joinable would end the program.
    std::filesystem::path go;
    std::thread& thread;
    ~LetGo() {
      // Written before the join, because the add waits for this file and the join waits for the
      // add. After a normal run it is merely written again and the thread is no longer joinable.
      testing::write_file(go, "");
      if (thread.joinable()) thread.join();
    }
  } let_go{go, committer};

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls with a deadline, so a commit that never reaches its add fails the test instead of
  // hanging it.
  while (!std::filesystem::exists(stalled) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(std::filesystem::exists(stalled)) << "the add never started";
  // Dated back once stalled proves that the lock exists. It now looks just like the lock the
  // StaleLock tests expect to be removed, empty and 120 seconds old; what differs is that its run
  // is still alive.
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
  // Success here is further proof that the lock stayed: without it the fake add would have ended
  // with exit code 128.
  ASSERT_TRUE(*committed) << committed->error().debug();
  // The qualified name is needed because the local FakeProgram called git hides the helper.
  EXPECT_EQ(testing::git({"-C", path_text(*worktree), "log", "-1", "--format=%s"}), "a long add");
  EXPECT_EQ(testing::git({"-C", path_text(*worktree), "ls-files", "large.bin"}), "large.bin");
}

// Sets up a repository in which agents/quill is an ordinary directory that git has no worktree
// for. It has two entries at its top level, a file and a directory with a file in it, and the
// restored count in the messages refers to these entries.
class Salvage : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ensure_tracked_repo());
    worktree_ = tracked(home_) / "agents" / "quill";
    std::filesystem::create_directories(worktree_ / "sub");
    testing::write_file(worktree_ / "live_context.md", "written while git was away\n");
    testing::write_file(worktree_ / "sub" / "deep.txt", "deep\n");
  }
  // A finished salvage has the old contents back, a .git in place and nothing left aside. The
  // aside directory is a sibling whose name goes on after .salvage-, so the parent is searched for
  // that part of the name.
  void expect_restored() {
    EXPECT_EQ(testing::read_file(worktree_ / "live_context.md"), "written while git was away\n");
    EXPECT_EQ(testing::read_file(worktree_ / "sub" / "deep.txt"), "deep\n");
    EXPECT_TRUE(std::filesystem::exists(worktree_ / ".git"));
    for (const auto& entry : std::filesystem::directory_iterator(worktree_.parent_path())) {
      EXPECT_EQ(path_text(entry.path().filename()).find(".salvage-"), std::string::npos)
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
  EXPECT_EQ(git({"-C", path_text(worktree_), "rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(printed, "tracked: salvaged pre-populated " + path_text(worktree_) +
                         "/ (moved aside, materialized worktree, restored 2 entries)\n");
}

TEST_F(Salvage, AnExistingBranchIsAttachedAndItsFilesAreOverwrittenByTheSalvagedOnes) {
  const std::string seed = path_text(tracked(home_) / "seed");
  // Give a-quill a commit holding live_context.md, then drop its worktree registration.
  auto scratch = tracked(home_) / "scratch";
  // A second checkout at a path of its own gives a-quill a commit without touching the filled
  // directory under agents.
  git({"-C", seed, "worktree", "add", "-q", path_text(scratch), "-b", "a-quill", "main"});
  testing::write_file(scratch / "live_context.md", "from the branch\n");
  git({"-C", path_text(scratch), "add", "live_context.md"});
  git({"-C", path_text(scratch), "commit", "-q", "-m", "branch version"});
  // Removing the worktree drops its checkout and registration but keeps the branch, so the salvage
  // meets a branch that exists and is checked out nowhere.
  git({"-C", seed, "worktree", "remove", "--force", path_text(scratch)});

  auto result = ensure_worktree("quill");
  ASSERT_TRUE(result) << result.error().debug();
  expect_restored();
  // The branch's own commit is still the latest: the branch was not started anew, and the restored
  // text is an uncommitted change on top of it.
  EXPECT_EQ(git({"-C", path_text(worktree_), "log", "-1", "--format=%s"}), "branch version");
}

TEST_F(Salvage, AFailingGitRollsTheDirectoryBack) {
  // The message is put together from the argument that follows add, so the fake names the target
  // it was given, as git does, here ../agents/quill.
  testing::FakeProgram git("git", {{"worktree add",
                                    {fake::err("fatal: '"), fake::err_arg_after("add"),
                                     fake::err("' already exists\n"), fake::exit_with(128)}},
                                   {"", {fake::run_real_git()}}});
  auto result = salvage_prepopulated_worktree(path_text(tracked(home_) / "seed"), "../agents/quill",
                                              "a-quill", worktree_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), TrackedError::Kind::WorktreeFailed);
  // Compared as a prefix, because the name of the aside directory goes on after .salvage- with a
  // part the test does not know.
  EXPECT_EQ(result.error().text().rfind(
                "salvage: worktree add retry against empty target failed (rolled back from " +
                    path_text(worktree_) + ".salvage-",
                0),
            0u)
      << result.error().text();
  // After the roll-back the files are in their old place and no .git was left, so the directory is
  // as it was and the call can be repeated.
  EXPECT_EQ(testing::read_file(worktree_ / "live_context.md"), "written while git was away\n");
  EXPECT_FALSE(std::filesystem::exists(worktree_ / ".git"));
  // Through ensure_worktree the fallback's own git message is what the caller sees.
  auto through = ensure_worktree("quill");
  ASSERT_FALSE(through);
  EXPECT_EQ(through.error().message(),
            "worktree add failed: fatal: '../agents/quill' already exists\n");
  EXPECT_EQ(testing::read_file(worktree_ / "live_context.md"), "written while git was away\n");
}

// An editor or a scanner may hold the directory or a file in it open, on Windows without delete
// sharing, which stops the directory from being moved aside. Nothing may be lost either way, and
// a failure names the directory.
TEST(SalvageOfAHeldDirectory, NothingIsLostAndAFailureNamesTheDirectory) {
  for (const bool hold_directory : {true, false}) {
    SCOPED_TRACE(hold_directory ? "the directory itself held" : "a file in it held");
    testing::IsolatedHome home;
    ASSERT_TRUE(ensure_tracked_repo());
    const std::filesystem::path worktree = tracked(home) / "agents" / "quill";
    std::filesystem::create_directories(worktree / "sub");
    testing::write_file(worktree / "live_context.md", "written while git was away\n");
    testing::write_file(worktree / "sub" / "deep.txt", "deep\n");

    // Declared outside the block below so that the result outlives the holder.
    std::optional<Result<std::filesystem::path, TrackedError>> result;
    std::string printed;
    {
      // The block limits how long the file or directory is held: it is released before the
      // contents are read and the parent directory is searched.
      testing::HeldOpen holder(hold_directory ? worktree : worktree / "live_context.md");
      ASSERT_TRUE(holder.held());
      ::testing::internal::CaptureStderr();
      result = salvage_prepopulated_worktree(path_text(tracked(home) / "seed"), "../agents/quill",
                                             "a-quill", worktree);
      printed = ::testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(testing::read_file(worktree / "sub" / "deep.txt"), "deep\n");
    std::vector<std::filesystem::path> aside;
    for (const auto& entry : std::filesystem::directory_iterator(worktree.parent_path())) {
      if (path_text(entry.path().filename()).find(".salvage-") != std::string::npos) {
        aside.push_back(entry.path());
      }
    }
    // First outcome: everything moved aside and back again. It is the one accepted on POSIX, as
    // the failure added further down is reached in the other cases.
    if (*result && aside.empty()) {
      EXPECT_EQ(testing::read_file(worktree / "live_context.md"), "written while git was away\n");
      EXPECT_EQ(git({"-C", path_text(worktree), "rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
      continue;
    }
#ifndef _WIN32
    ADD_FAILURE() << "an open descriptor stops nothing on POSIX: " << printed;
#endif
    if (*result) {
      // Wine moves a directory with an open file in it (Windows does not): the held file then
      // cannot be moved back, stays aside, and the warning names it.
      ASSERT_EQ(aside.size(), 1u);
      const std::filesystem::path kept = aside[0] / "live_context.md";
      // The held file is the one that stayed behind, so its text must be found intact in the aside
      // directory.
      EXPECT_EQ(testing::read_file(kept), "written while git was away\n");
      EXPECT_NE(printed.find("tracked: salvage failed to restore " + path_text(kept) + " -> " +
                             path_text(worktree / "live_context.md") + ": "),
                std::string::npos)
          << printed;
      // Of the two entries only sub came back; the held file is not counted.
      EXPECT_NE(printed.find("restored 1 entries)\n"), std::string::npos) << printed;
      continue;
    }
    // Last outcome: the directory could not be moved aside at all, so it must be untouched, with
    // no aside directory and no .git.
    EXPECT_EQ(testing::read_file(worktree / "live_context.md"), "written while git was away\n");
    // The message is evaluated only when the check fails, that is when aside has an element to
    // name.
    EXPECT_TRUE(aside.empty()) << "aside directory left behind: " << path_text(aside[0]);
    EXPECT_EQ(result->error().kind(), TrackedError::Kind::WorktreeFailed);
    const std::string text = result->error().text();
    const std::string head =
        "salvage: rename " + path_text(worktree) + " -> " + path_text(worktree) + ".salvage-";
    EXPECT_EQ(text.rfind(head, 0), 0u) << text;
    // The search starts behind the known prefix, so nothing in the paths before it can match by
    // chance.
    EXPECT_NE(text.find(" failed: ", head.size()), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(worktree / ".git"));
  }
}

TEST_F(Salvage, AWorktreeNameThatIsNotUnicodeIsLeftUntouched) {
#ifdef _WIN32
  // Windows names are UTF-16: an unpaired surrogate is what is not Unicode there. Wine names
  // Unix files in UTF-8, which has none.
  if (testing::running_under_wine()) GTEST_SKIP() << "Wine cannot name a file that is not Unicode";
  auto odd = worktree_.parent_path() / std::wstring(L"bad\xD800");
#else
  // The byte 0xFF occurs in no valid UTF-8 text, so this name cannot be turned into Unicode.
  auto odd = worktree_.parent_path() / "bad\xFF";
#endif
  std::filesystem::create_directory(odd);
  auto result =
      salvage_prepopulated_worktree(path_text(tracked(home_) / "seed"), "../agents/x", "a-x", odd);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "salvage: worktree path has no usable file_name");
  // The aside name is built from the directory's own name, so the call has to give up before it
  // moves anything.
  EXPECT_TRUE(std::filesystem::is_directory(odd));
}

}  // namespace
}  // namespace orv
