#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/durability.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "platform/file_lock.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
#include <pthread.h>
#endif

namespace orv {
namespace {

using namespace std::chrono_literals;
namespace fake = testing::fake;
using testing::git;
using testing::path_text;

class CommitPayload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
    w_ = path_text(worktree_);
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

// Files handed over as bytes are written only where their name says, inside the worktree and
// outside its .git; anything else is refused before a byte is written or a commit made.
TEST_F(CommitPayload, FilesGivenAsBytesAreRefusedWhereTheirNameLeadsElsewhere) {
  std::filesystem::create_directories(worktree_ / "dir");
  std::vector<std::string> refused = {
      "",     ".",           "..",         "../outside.md",        "dir/../../outside.md",
      "dir/", ".git/config", "sub/.GIT/x", std::string("a\0b", 3),
  };
  refused.push_back(path_text(home_ / "absolute.md"));
#ifdef _WIN32
  // Names Windows reads as a device, a stream of another file or another file.
  for (const char* name : {"aux.md", "dir\\CON", "dir/nul.txt", "notes.md:stream", "trailing.",
                           "trailing ", "sub\\com1"}) {
    refused.push_back(name);
  }
#else
  std::filesystem::create_directory_symlink(home_.path(), worktree_ / "link");
  refused.push_back("link/through.md");
#endif
  const std::string head = git({"-C", w_, "rev-parse", "HEAD"});
  for (const auto& path : refused) {
    SCOPED_TRACE(path);
    auto made = commit_agent_files("quill", {{path, "bytes\n"}}, "refused");
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().text().rfind("refusing to write", 0), 0u) << made.error().debug();
  }
  EXPECT_EQ(git({"-C", w_, "rev-parse", "HEAD"}), head);
  EXPECT_FALSE(std::filesystem::exists(home_ / "outside.md"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "absolute.md"));
  EXPECT_FALSE(std::filesystem::exists(home_ / "through.md"));
  EXPECT_TRUE(std::filesystem::is_directory(worktree_ / "dir"));
  // Nothing was written anywhere in the worktree either (the link above aside).
  EXPECT_EQ(git({"-C", w_, "status", "--porcelain", "--untracked-files=all", "--", ".",
                 ":(exclude)link"}),
            "");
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

TEST_F(CommitPayload, AUserWhoSignsCommitsStillGetsUnsignedPayloadCommits) {
  auto config = home_ / "signing-gitconfig";
  testing::write_file(config, "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = /bin/false\n");
  testing::ScopedEnv global("GIT_CONFIG_GLOBAL", path_text(config));
  testing::write_file(worktree_ / "test.md", "x\n");
  auto committed = commit_agent_payload("quill", {"test.md"}, "unsigned");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(commit_count(), "2");
}

// ---- The agent's lock ----------------------------------------------------------------------

// Another process's hold on the lock is stood in for by a second handle of this process, which
// conflicts in the same way.
std::filesystem::path agent_lock(std::string_view id) {
  std::filesystem::path path = agent_worktree_dir(id);
  path += ".lock";
  return path;
}

#ifndef _WIN32
// The probe is flock(1) run from a shell-script git between the steps: POSIX tools.
TEST_F(CommitPayload, TheAgentsLockIsHeldAcrossTheCommitAndItsSync) {
  if (testing::run_command({"sh", "-c", "command -v flock"}).exit_code != 0) {
    GTEST_SKIP() << "flock (util-linux) is not installed";
  }
  const auto remote = home_ / "remote.git";
  git({"init", "-q", "--bare", path_text(remote)});
  ASSERT_TRUE(testing::save_enabled_sync(git_path_string(remote)));
  // For each step, whether another process could have taken the lock then: 0 yes, 75 no. The
  // wiring of origin (`git remote add`) comes before the commit, outside the lock.
  const auto log = home_ / "lock-during";
  const std::string probe = "flock -n -E 75 '" + path_text(agent_lock("quill")) +
                            "' true; echo \"$step $?\" >> '" + path_text(log) + "'";
  const std::string script = testing::without_durable_settings_sh() +
                             "[ \"$3\" = remote ] || for step in \"$@\"; do case $step in "
                             "add|commit|fetch|commit-tree|update-ref|push) " +
                             probe +
                             "; break;; esac; done\n"
                             "exec \"$REAL_GIT\" \"$@\"\n";
  // Another machine has pushed first, so the sync replays the branch and moves it.
  testing::write_file(worktree_ / "first.md", "first\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"first.md"}, "first"));
  testing::push_from_another_clone(remote, "a-quill", home_ / "other", "other.md", "other\n",
                                   "elsewhere");
  testing::FakeProgram wrapper("git", script);
  testing::write_file(worktree_ / "test.md", "locked\n");
  auto committed = commit_agent_payload("quill", {"test.md"}, "under the lock");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_EQ(testing::read_file(log),
            "add 75\ncommit 75\nfetch 75\ncommit-tree 75\nupdate-ref 75\npush 75\n");
  EXPECT_EQ(git({"-C", path_text(remote), "log", "-1", "--format=%s", "a-quill"}),
            "under the lock");
  // Released at the end.
  EXPECT_TRUE(platform::FileLock::acquire(agent_lock("quill"), platform::FileLock::Clock::now()));
}
#endif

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
  git({"init", "-q", "--bare", path_text(remote)});
  ASSERT_TRUE(testing::save_enabled_sync(git_path_string(remote)));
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
  EXPECT_EQ(git({"-C", path_text(remote), "rev-parse", "a-quill"}),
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

// Nothing to commit, whether no path was named and nothing is staged or the named paths are as
// committed: GitFailed saying so, no commit, and no sync runs or is recorded.
TEST_F(CommitPayload, NothingToCommitSaysSoAndRunsNoSync) {
  ASSERT_TRUE(testing::save_enabled_sync((home_ / "remote.git").string()));
  testing::write_file(worktree_ / "same.md", "same\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"same.md"}, "first"));
  const std::string before = testing::read_file(home_ / "home" / "settings.json");
  const std::string count = commit_count();
  auto log = home_ / "git-calls";
  testing::FakeProgram wrapper("git", {{"", {fake::log_args(log), fake::run_real_git()}}});
  const struct {
    const char* what;
    std::vector<std::string> paths;
  } cases[] = {
      {"no path, nothing staged", {}},
      {"a path as committed", {"same.md"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto again = commit_agent_payload("quill", c.paths, "again");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().debug(), "GitFailed(\"nothing to commit\")");
    EXPECT_EQ(commit_count(), count);
  }
  const std::string calls = testing::read_file(log);
  for (const char* sync_step : {" stash ", " fetch ", " push "}) {
    EXPECT_EQ(calls.find(sync_step), std::string::npos) << calls;
  }
  EXPECT_EQ(testing::read_file(home_ / "home" / "settings.json"), before);
}

// An empty path list commits what is already staged, and only that; an empty message gives the
// stamp alone.
TEST_F(CommitPayload, AnEmptyPathListCommitsWhatIsAlreadyStaged) {
  const struct {
    const char* message;
    const char* subject_begins;
  } cases[] = {
      {"what was staged", "what was staged"},
      {"", "Machine: "},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string name = "staged-" + std::to_string(++n) + ".md";
    testing::write_file(worktree_ / name, "staged\n");
    testing::write_file(worktree_ / "unstaged.md", "not staged " + std::to_string(n) + "\n");
    git({"-C", w_, "add", name});
    const std::string count = commit_count();
    auto committed = commit_agent_payload("quill", {}, c.message);
    ASSERT_TRUE(committed) << committed.error().debug();
    EXPECT_EQ(std::stoi(commit_count()), std::stoi(count) + 1);
    EXPECT_EQ(git({"-C", w_, "log", "-1", "--format=%s"}).rfind(c.subject_begins, 0), 0u);
    EXPECT_EQ(git({"-C", w_, "show", "--format=", "--name-only", "HEAD"}), name);
  }
}

// git moves the branch and only then finishes (hooks, housekeeping, its summary): a run that
// fails or overruns its limit after that has made the commit, and the call says so and syncs it.
TEST_F(CommitPayload, ACommitThatLandedBeforeGitFailedOrOverranIsReportedMadeAndSynced) {
  const struct {
    const char* what;  // also the message, as git stores it
    const char* message;
    std::vector<std::string> after_commit;
  } cases[] = {
      {"failed", "failed", {fake::err("error: something after the commit\n"), fake::exit_with(1)}},
      {"overran", "overran", {fake::sleep(3s), fake::exit_with(0)}},
      // git's --cleanup=whitespace changes the stored message: it is still this call's.
      {"tidied", "\n\ntidied  \n\n\n\nbody\t\n\n", {fake::exit_with(1)}},
  };
  const auto remote = home_ / "remote.git";
  git({"init", "-q", "--bare", path_text(remote)});
  ASSERT_TRUE(testing::save_enabled_sync(git_path_string(remote)));
  int n = 0;
  for (const auto& c : cases) {
    std::vector<std::string> commit = {fake::call_real_git()};
    commit.insert(commit.end(), c.after_commit.begin(), c.after_commit.end());
    testing::FakeProgram git_exe("git", {{"commit", commit}, {"", {fake::run_real_git()}}});
    const std::string name = "landed-" + std::to_string(++n) + ".md";
    testing::write_file(worktree_ / name, name);
    auto made = commit_agent_payload("quill", {name}, c.message, CommitOptions{});
    ASSERT_TRUE(made) << c.what << ": " << made.error().debug();
    EXPECT_EQ(git({"-C", w_, "log", "-1", "--format=%s"}), c.what);
    EXPECT_EQ(made->commit_id, git({"-C", w_, "rev-parse", "HEAD"}));
    EXPECT_EQ(made->subject, c.what);
    EXPECT_TRUE(made->sync.succeeded()) << c.what;
    EXPECT_EQ(git({"-C", path_text(remote), "log", "-1", "--format=%s", "a-quill"}), c.what);
  }
}

TEST_F(CommitPayload, AFailedCallLeavesNothingStagedForTheNextOne) {
  testing::write_file(worktree_ / "a.md", "a\n");
  testing::write_file(worktree_ / "b.md", "b\n");
  auto failed = commit_agent_payload("quill", {"a.md", "../outside.md"}, "t1");
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("outside repository"), std::string::npos)
      << failed.error().text();
  EXPECT_EQ(git({"-C", w_, "diff", "--cached", "--name-only"}), "");

  ASSERT_TRUE(commit_agent_payload("quill", {"b.md"}, "t3"));
  EXPECT_EQ(git({"-C", w_, "show", "--format=", "--name-only", "HEAD"}), "b.md");

  // A failed commit after a staging that went through unstages what it staged, and only that.
  testing::write_file(worktree_ / "staged-before.md", "staged by someone\n");
  git({"-C", w_, "add", "staged-before.md"});
  testing::FakeProgram refuse("git", {{"commit", {fake::err("fatal: no\n"), fake::exit_with(128)}},
                                      {"", {fake::run_real_git()}}});
  auto refused = commit_agent_payload("quill", {"a.md"}, "t4");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "fatal: no\n");
  EXPECT_EQ(git({"-C", w_, "diff", "--cached", "--name-only"}), "staged-before.md");
}

TEST_F(CommitPayload, ThousandsOfPathsAreStagedByOneGitRun) {
  std::vector<std::string> paths;
  for (int i = 0; i < 2000; ++i) {
    paths.push_back("notes/n-" + std::to_string(i) + ".md");
  }
  std::filesystem::create_directories(worktree_ / "notes");
  for (const auto& path : paths)
    testing::write_file(worktree_ / path, path);
  const auto log = home_ / "git-calls";
  testing::FakeProgram wrapper("git", {{"", {fake::log_args(log), fake::run_real_git()}}});
  auto made = commit_agent_payload("quill", paths, "two thousand");
  ASSERT_TRUE(made) << made.error().debug();
  int adds = 0;
  std::istringstream calls(testing::read_file(log));
  for (std::string line; std::getline(calls, line);) {
    if (line.find(" add ") != std::string::npos && line.find(" remote ") == std::string::npos) {
      ++adds;
    }
  }
  EXPECT_EQ(adds, 1);
  const std::string committed = git({"-C", w_, "ls-tree", "-r", "--name-only", "HEAD"});
  EXPECT_EQ(std::count(committed.begin(), committed.end(), '\n'), 2000 - 1);
}

#ifndef _WIN32
// (POSIX only: its probe runs a second git between git commit's end and its exit from a shell
// script, and its ten thousand objects would take minutes through Wine's git bridge.)
// git's automatic housekeeping would run inside the commit's limit (a tenth of a second to
// minutes after the commit is made) and turn a made commit into a reported failure. It runs
// after the commit instead, when it is due, and packs the store in the background.
TEST_F(CommitPayload, HousekeepingRunsAfterTheCommitNotInsideIt) {
  const auto seed = home_ / "home" / "psyches" / "tracked" / "seed";
  // Well past git's threshold (6700 loose objects, estimated from the 256th that fall in one
  // directory).
  const auto blobs = home_ / "blobs";
  std::filesystem::create_directories(blobs);
  std::string list;
  for (int i = 0; i < 10000; ++i) {
    const auto file = blobs / std::to_string(i);
    testing::write_file(file, "blob " + std::to_string(i) + "\n");
    list += file.string() + "\n";
  }
  auto stored = testing::run_command(
      {"git", "-C", seed.string(), "hash-object", "-w", "--stdin-paths"}, list);
  ASSERT_EQ(stored.exit_code, 0) << stored.err;
  // Reachable, as a store's objects are (unreachable ones wait two weeks for git's prune).
  std::string index_info;
  std::istringstream ids(stored.out);
  int n = 0;
  for (std::string id; std::getline(ids, id); ++n) {
    index_info += "100644 " + id + "\tbulk/" + std::to_string(n) + "\n";
  }
  {
    testing::ScopedEnv index("GIT_INDEX_FILE", (home_ / "bulk-index").string());
    auto added = testing::run_command(
        {"git", "-C", seed.string(), "update-index", "--add", "--index-info"}, index_info);
    ASSERT_EQ(added.exit_code, 0) << added.err;
    const std::string tree = git({"-C", seed.string(), "write-tree"});
    const std::string commit = git({"-C", seed.string(), "commit-tree", tree, "-m", "bulk"});
    git({"-C", seed.string(), "update-ref", "refs/heads/bulk", commit});
  }
  const auto loose = [&] {
    const std::string counted = git({"-C", seed.string(), "count-objects"});
    return std::stoul(counted.substr(0, counted.find(' ')));
  };
  ASSERT_GT(loose(), 6700u);

  const auto during = home_ / "loose-after-git-commit";
  testing::FakeProgram probe(
      "git",
      "for a in \"$@\"; do [ \"$a\" = commit ] && { \"$REAL_GIT\" \"$@\"; s=$?; "
      "\"$REAL_GIT\" -C '" +
          seed.string() + "' count-objects > '" + during.string() +
          "'; exit $s; }; done\nexec \"$REAL_GIT\" \"$@\"\n");
  testing::write_file(worktree_ / "test.md", "payload\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"test.md"}, "with housekeeping due"));
  const std::string counted_during = testing::read_file(during);
  ASSERT_FALSE(counted_during.empty()) << "git commit was stopped at its limit";
  EXPECT_GT(std::stoul(counted_during.substr(0, counted_during.find(' '))), 6700u)
      << "git commit packed the store itself";
  // git packs in a process of its own, which the call did not wait for.
  for (int i = 0; i < 1200 && (loose() >= 100u || std::filesystem::exists(seed / "gc.pid")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_LT(loose(), 100u) << "the store was not tidied after the commit";
  EXPECT_EQ(git({"-C", w_, "log", "-1", "--format=%s"}), "with housekeeping due");
}
#endif

#ifndef _WIN32
// On a loaded machine a healthy add or commit can take longer than its limit: it is tried once
// more with a longer one, and the payload is committed.
TEST_F(CommitPayload, AStepSlowerThanItsLimitIsTriedOnceMoreAndCommits) {
  // Past the first limit (half a second and the flushes' allowance), well within the second.
  const std::string slower = std::to_string(
      std::chrono::duration<double>(500ms + detail::kFlushAllowance + 300ms).count());
  for (const char* step : {"add", "commit"}) {
    SCOPED_TRACE(step);
    const auto log = home_ / (std::string(step) + "-runs");
    testing::FakeProgram slow("git", testing::git_command_sh() + "if [ \"$cmd\" = " + step +
                                         " ]; then echo run >> '" + log.string() + "'; sleep " +
                                         slower + "; fi\nexec \"$REAL_GIT\" \"$@\"\n");
    testing::write_file(worktree_ / "test.md", std::string("slow ") + step + "\n");
    auto committed = commit_agent_payload("quill", {"test.md"}, std::string("slow ") + step);
    ASSERT_TRUE(committed) << committed.error().debug();
    EXPECT_EQ(testing::read_file(log), "run\nrun\n");
    EXPECT_EQ(git({"-C", w_, "log", "-1", "--format=%s"}), std::string("slow ") + step);
    EXPECT_EQ(git({"-C", w_, "status", "--porcelain"}), "");
  }
}

// A git that a loaded machine does not schedule within the grace after SIGTERM is killed with
// its index.lock held: the lock goes with it, and the second try commits.
TEST_F(CommitPayload, AnIndexLockLeftByAKilledGitDoesNotStopTheSecondTry) {
  const auto lock =
      home_ / "home" / "psyches" / "tracked" / "seed" / "worktrees" / "quill" / "index.lock";
  const auto once = home_ / "hung-once";
  testing::FakeProgram stubborn(
      "git", testing::git_command_sh() + "if [ \"$cmd\" = add ] && [ ! -e '" + once.string() +
                 "' ]; then : > '" + once.string() + "'; echo partial > '" + lock.string() +
                 "'; trap '' TERM; while :; do sleep 1; done; fi\nexec \"$REAL_GIT\" \"$@\"\n");
  testing::write_file(worktree_ / "test.md", "after a kill\n");
  auto committed = commit_agent_payload("quill", {"test.md"}, "after a kill");
  ASSERT_TRUE(committed) << committed.error().debug();
  EXPECT_TRUE(std::filesystem::exists(once)) << "the first add never ran";
  EXPECT_FALSE(std::filesystem::exists(lock));
  EXPECT_EQ(git({"-C", w_, "log", "-1", "--format=%s"}), "after a kill");
}

#endif  // the shell fakes above time and kill their git as POSIX does

// A cancelled git that ignores SIGTERM (busy, or flushing to a slow disk) is killed holding its
// lock, as every cancelled git is on Windows: the index's (add, commit) or the branch's (commit).
// The lock goes with it, so that the host's final flush after the cancellation commits.
TEST_F(CommitPayload, ALockLeftByACancelledGitDoesNotStopTheFlushAfterIt) {
  const auto seed = home_ / "home" / "psyches" / "tracked" / "seed";
  const struct {
    const char* step;
    std::filesystem::path lock;
  } cases[] = {
      {"add", seed / "worktrees" / "quill" / "index.lock"},
      {"commit", seed / "refs" / "heads" / "a-quill.lock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    const auto started = home_ / (std::string(c.step) + "-started");
    std::vector<std::string> stubborn = {
        fake::if_missing(started), fake::write_file(c.lock, "partial\n"), fake::touch(started)};
#ifndef _WIN32
    // SIGTERM does not end it: it is killed after the grace, holding the lock.
    stubborn.push_back(fake::term_stamp(home_ / (std::string(c.step) + "-terms")));
#endif
    stubborn.push_back(fake::sleep(300s));
    testing::FakeProgram git_exe("git", {{c.step, stubborn}, {"", {fake::run_real_git()}}});
    testing::write_file(worktree_ / "test.md", std::string("the last words of ") + c.step + "\n");
    {
      const CancelScope scope;
      std::thread canceller([&] {
        // Cancelled in any case, so that the call ends; without the file the test fails below.
        for (int i = 0; i < 6000 && !std::filesystem::exists(started); ++i)
          std::this_thread::sleep_for(10ms);
        CancelScope::cancel();
      });
      auto stopped = commit_agent_payload("quill", {"test.md"}, "during the shutdown");
      canceller.join();
      ASSERT_TRUE(std::filesystem::exists(started)) << "the stubborn git never ran";
      ASSERT_FALSE(stopped);
      EXPECT_EQ(stopped.error().code(), ErrorCode::Cancelled) << stopped.error().debug();
    }
    EXPECT_FALSE(std::filesystem::exists(c.lock)) << "the killed git's lock was left";
    auto flushed = commit_agent_payload("quill", {"test.md"}, std::string("flush after ") + c.step);
    ASSERT_TRUE(flushed) << flushed.error().debug();
    EXPECT_EQ(git({"-C", w_, "log", "-1", "--format=%s"}), std::string("flush after ") + c.step);
  }
}

// ---- Cancellation a host ends ----------------------------------------------------------------

// A runtime cancels a phase (its shutdown), and the calls after the scope work again: a final
// flush commits.
TEST_F(CommitPayload, CallsAfterACancelScopeWorkAgain) {
  testing::write_file(worktree_ / "memory.md", "kept\n");
  {
    const CancelScope scope;
    EXPECT_FALSE(scope.cancelled());
    CancelScope::cancel();
    EXPECT_TRUE(scope.cancelled());
    auto refused = commit_agent_payload("quill", {"memory.md"}, "during", {});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().debug(), "GitFailed(\"git cancelled\")");
  }
  EXPECT_EQ(commit_count(), "1");
  auto flushed = commit_agent_payload("quill", {"memory.md"}, "the final flush", {});
  ASSERT_TRUE(flushed) << flushed.error().debug();
  EXPECT_EQ(git({"-C", w_, "log", "-1", "--format=%s"}), "the final flush");

  // And without a scope: cancel, then resume.
  testing::write_file(worktree_ / "memory.md", "kept again\n");
  cancel_git_runs();
  EXPECT_EQ(commit_agent_payload("quill", {"memory.md"}, "during", {}).error().code(),
            ErrorCode::Cancelled);
  resume_git_runs();
  ASSERT_TRUE(commit_agent_payload("quill", {"memory.md"}, "after the resume", {}));
  EXPECT_EQ(commit_count(), "3");
}

// ---- Error codes ---------------------------------------------------------------------------

// Each failure a host must tell apart, made for real, gives its own code; the kind and text stay
// what they always were.
TEST_F(CommitPayload, EachFailureGivesItsCode) {
  struct Case {
    const char* failure;
    std::function<Result<CommitOutcome, TrackedError>()> call;
    ErrorCode code;
    TrackedError::Kind kind;
  };
  const auto files = [](std::string path) {
    return [path] { return commit_agent_files("quill", {{path, "bytes\n"}}, "m"); };
  };
  const auto payload = [](std::vector<std::string> paths) {
    return [paths] { return commit_agent_payload("quill", paths, "m", {}); };
  };
  testing::write_file(worktree_ / "same.md", "same\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"same.md"}, "first"));
  testing::TempDir empty;
  testing::TempDir not_executable;
  testing::write_file(not_executable / "git", "#!/bin/sh\nexit 0\n");
  const std::vector<Case> cases = {
      {"an unchanged file", payload({"same.md"}), ErrorCode::NothingToCommit,
       TrackedError::Kind::GitFailed},
      {"nothing named, nothing staged", payload({}), ErrorCode::NothingToCommit,
       TrackedError::Kind::GitFailed},
      {"a path that climbs out", files("../outside.md"), ErrorCode::PathRefused,
       TrackedError::Kind::GitFailed},
      {"an absolute path", files((home_ / "absolute.md").string()), ErrorCode::PathRefused,
       TrackedError::Kind::GitFailed},
      {"a path into .git", files(".git/config"), ErrorCode::PathRefused,
       TrackedError::Kind::GitFailed},
      {"a path git does not know", payload({"missing.md"}), ErrorCode::GitFailed,
       TrackedError::Kind::GitFailed},
      {"an invalid id", [] { return commit_agent_payload("qu ill", {}, "m", {}); },
       ErrorCode::InvalidId, TrackedError::Kind::InvalidId},
      {"the agent's lock held elsewhere",
       [] {
         auto held =
             platform::FileLock::acquire(agent_lock("quill"), platform::FileLock::Clock::now());
         testing::ShortLockWaits short_wait(200ms);
         return commit_agent_payload("quill", {"same.md"}, "m", {});
       },
       ErrorCode::AgentBusy, TrackedError::Kind::GitFailed},
      {"a commit that hangs",
       [] {
         testing::FakeProgram hanging("git", {{"commit", {testing::fake::sleep(30s)}},
                                              {"", {testing::fake::run_real_git()}}});
         testing::write_file(agent_worktree_dir("quill") / "slow.md", "slow\n");
         return commit_agent_payload("quill", {"slow.md"}, "m", {});
       },
       ErrorCode::TimedOut, TrackedError::Kind::GitFailed},
      {"a cancelled host",
       [] {
         const CancelScope scope;
         cancel_git_runs();
         return commit_agent_payload("quill", {"same.md"}, "m", {});
       },
       ErrorCode::Cancelled, TrackedError::Kind::GitFailed},
      {"no git on the search path",
       [&empty] {
         testing::ScopedEnv path("PATH", empty.path().string());
         return commit_agent_payload("quill", {"same.md"}, "m", {});
       },
       ErrorCode::GitMissing, TrackedError::Kind::GitUnavailable},
#ifndef _WIN32  // Windows looks for git.exe, so a file named git is no git at all there
      {"a git that cannot be started",
       [&not_executable] {
         testing::ScopedEnv path("PATH", not_executable.path().string());
         return commit_agent_payload("quill", {"same.md"}, "m", {});
       },
       ErrorCode::SpawnFailed, TrackedError::Kind::GitUnavailable},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    auto made = c.call();
    ASSERT_FALSE(made);
    EXPECT_EQ(error_code_name(made.error().code()), error_code_name(c.code))
        << made.error().debug();
    EXPECT_EQ(made.error().kind(), c.kind) << made.error().debug();
  }
  EXPECT_EQ(commit_count(), "2") << "no failure committed anything";

  auto state = agent_sync_state("ghost");
  ASSERT_FALSE(state);
  EXPECT_EQ(error_code_name(state.error().code()), "worktree_failed");
}

#ifndef _WIN32
// ---- Small thread stacks ---------------------------------------------------------------------

// Runs `work` on a thread with a 64 KiB stack, as hosts with small thread stacks (musl's default
// is 128 KiB) run the library's calls. A buffer too large for it ends the test with SIGSEGV.
void on_small_stack(const std::function<void()>& work) {
  pthread_attr_t attributes;
  ASSERT_EQ(::pthread_attr_init(&attributes), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attributes, 64 * 1024), 0);
  pthread_t thread;
  auto* call = new std::function<void()>(work);
  ASSERT_EQ(
      ::pthread_create(
          &thread, &attributes,
          [](void* arg) -> void* {
            std::unique_ptr<std::function<void()>> call(static_cast<std::function<void()>*>(arg));
            (*call)();
            return nullptr;
          },
          call),
      0);
  ::pthread_attr_destroy(&attributes);
  ::pthread_join(thread, nullptr);
}

// The first git run of the process (and so the supervisor's start) happens on the small stack
// too, and the commit's output (more than a drain's chunk) and the files it reads are large.
TEST(SmallStack, EveryCallOfACommittingRuntimeWorksOnA64KiBStack) {
  testing::IsolatedHome home;
  const auto remote = home / "remote.git";
  on_small_stack([&] {
    git({"init", "-q", "--bare", remote.string()});
    ASSERT_TRUE(testing::save_enabled_sync(remote.string()));
    auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    testing::write_file(*worktree / "big.md", std::string(300 * 1024, 'x') + "\n");
    auto committed = commit_agent_payload("quill", {"big.md"}, "big", {});
    ASSERT_TRUE(committed) << committed.error().debug();
    EXPECT_TRUE(committed->sync.push.succeeded());
    auto files =
        commit_agent_files("quill", {{"notes/a.md", std::string(200 * 1024, 'y')}}, "files", {});
    ASSERT_TRUE(files) << files.error().debug();
    EXPECT_TRUE(sync_agent_branch("quill", {.ignore_backoff = true}));
    auto pending = sync_pending_agents();
    ASSERT_TRUE(pending);
    auto state = agent_sync_state("quill");
    ASSERT_TRUE(state) << state.error().debug();
    EXPECT_EQ(state->unpushed, 0u);
    EXPECT_EQ(*agent_ids(), std::vector<std::string>{"quill"});
    EXPECT_EQ(load_sync_settings().state, SyncState::Enabled);
    auto origin = point_origin_at(remote.string());
    ASSERT_TRUE(origin) << origin.error().debug();
    EXPECT_EQ(origin->kind, OriginChange::Kind::Unchanged);
    EXPECT_FALSE(collect_stamp_context().project.empty());
    auto shown = run_git({"-C", worktree->string(), "show", "HEAD~1:big.md"}, std::nullopt, 10s);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->size(), 300u * 1024);
  });
  EXPECT_EQ(git({"-C", remote.string(), "log", "-1", "--format=%s", "a-quill"}), "files");
}
#endif

}  // namespace
}  // namespace orv
