// A host started from inside another git repository's machinery (a hook, an alias, `git rebase
// --exec`, an IDE) inherits git's variables: which repository, index and objects to use, and who
// and when a commit is. The store's git runs must act on the store alone, with its own identity,
// and leave the caller's repository exactly as it was. Without ORV_HOME, the home is found from
// the user's own directories, and commits name the machine the environment names.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#endif

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "reliability/driver_process.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::git;

// Every file below `root` with its bytes: a repository compared byte for byte.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file()) {
      files[fs::relative(entry.path(), root).string()] = testing::read_file(entry.path());
    }
  }
  return files;
}

// A user's project with one commit and a file in its index, and a home that syncs with a remote.
class CallerRepository : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = home_ / "remote.git";
    git({"init", "-q", "--bare", testing::path_text(remote_)});
    ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(remote_)));
    project_ = home_ / "user-project";
    git({"init", "-q", testing::path_text(project_)});
    testing::write_file(project_ / "README", "the user's project\n");
    git({"-C", testing::path_text(project_), "add", "README"});
    git({"-C", testing::path_text(project_), "commit", "-q", "-m", "user's commit"});
    auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
  }

  // The subjects of a-quill, newest first, without the seed commit.
  std::string agent_log(const fs::path& repository) {
    auto log = testing::run_command({"git", "-C", testing::path_text(repository), "log",
                                     "--format=%s", "--min-parents=1", "a-quill"});
    return log.out;
  }

  testing::IsolatedHome home_;
  fs::path remote_;
  fs::path project_;
  fs::path worktree_;
};

TEST_F(CallerRepository, ItsVariablesNeitherRedirectTheCommitNorTouchTheRepository) {
  const fs::path dot_git = project_ / ".git";
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE",
       {{"GIT_DIR", testing::path_text(dot_git)},
        {"GIT_WORK_TREE", testing::path_text(project_)},
        {"GIT_INDEX_FILE", testing::path_text(dot_git / "index")}}},
      {"GIT_INDEX_FILE alone, as in a pre-commit hook",
       {{"GIT_INDEX_FILE", testing::path_text(dot_git / "index")}}},
      {"GIT_DIR alone", {{"GIT_DIR", testing::path_text(dot_git)}}},
      {"GIT_OBJECT_DIRECTORY", {{"GIT_OBJECT_DIRECTORY", testing::path_text(dot_git / "objects")}}},
      {"GIT_COMMON_DIR", {{"GIT_COMMON_DIR", testing::path_text(dot_git)}}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot(project_);
    const std::string message = "agent memory " + std::to_string(++n);
    testing::write_file(worktree_ / "m.md", message + "\n");
    Result<CommitOutcome, TrackedError> made = unexpected(TrackedError::git_unavailable());
    {
      std::vector<std::unique_ptr<testing::ScopedEnv>> env;
      for (const auto& [name, value] : c.env) {
        env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
      }
      made = commit_agent_payload("quill", {"m.md"}, message, CommitOptions{});
    }
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_TRUE(made->sync.succeeded());
    EXPECT_EQ(git({"-C", testing::path_text(worktree_), "log", "-1", "--format=%s"}), message);
    EXPECT_EQ(git({"-C", testing::path_text(remote_), "log", "-1", "--format=%s", "a-quill"}),
              message);
    EXPECT_TRUE(snapshot(project_) == before) << "the project repository changed";
  }
  EXPECT_EQ(git({"-C", testing::path_text(project_), "log", "--format=%s"}), "user's commit");
}

TEST_F(CallerRepository, IdentityAndDateVariablesDoNotReplaceTheStoresOwn) {
  testing::ScopedEnv author("GIT_AUTHOR_NAME", "Mallory");
  testing::ScopedEnv author_email("GIT_AUTHOR_EMAIL", "m@evil");
  testing::ScopedEnv author_date("GIT_AUTHOR_DATE", "2001-01-01T00:00:00Z");
  testing::ScopedEnv committer("GIT_COMMITTER_NAME", "Mallory");
  testing::ScopedEnv committer_email("GIT_COMMITTER_EMAIL", "m@evil");
  testing::ScopedEnv committer_date("GIT_COMMITTER_DATE", "2001-01-01T00:00:00Z");
  testing::write_file(worktree_ / "m.md", "who\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"m.md"}, "who made this"));
  EXPECT_EQ(git({"-C", testing::path_text(worktree_), "log", "-1", "--format=%an <%ae>|%cn <%ce>"}),
            "orv-bootstrap <" + std::string(kCommitterEmail) + ">|orv-bootstrap <" +
                std::string(kCommitterEmail) + ">");
  const long long made_at =
      std::stoll(git({"-C", testing::path_text(worktree_), "log", "-1", "--format=%at %ct"}));
  const long long now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
  EXPECT_LT(now - made_at, 3600) << "the commit was back-dated";
}

#ifndef _WIN32
// A host that ignores SIGCHLD (a daemon that wants no zombies): the kernel reaps its children
// at once, and git's exit status would be lost; commits and their syncs must work all the same.
TEST_F(CallerRepository, AHostIgnoringSigchldCommitsAndSyncs) {
  struct sigaction ignore {};
  struct sigaction previous {};
  sigemptyset(&ignore.sa_mask);
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &previous), 0);
  testing::write_file(worktree_ / "m.md", "no zombies\n");
  auto made = commit_agent_payload("quill", {"m.md"}, "no zombies", CommitOptions{});
  testing::write_file(worktree_ / "m.md", "again\n");
  auto again = commit_agent_payload("quill", {"m.md"}, "again", CommitOptions{});
  ::sigaction(SIGCHLD, &previous, nullptr);
  ASSERT_TRUE(made) << made.error().debug();
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_TRUE(made->sync.succeeded());
  EXPECT_TRUE(again->sync.succeeded());
  EXPECT_EQ(git({"-C", testing::path_text(remote_), "log", "-2", "--format=%s", "a-quill"}),
            "again\nno zombies");
}

// A host started with its standard streams closed: the library's own files and pipes must not
// take their numbers, or its warnings (here the stamp's, from a directory outside any
// repository) would be written into them.
TEST_F(CallerRepository, AHostWithoutStandardStreamsKeepsWarningsOutOfTheStore) {
  const fs::path outside = home_ / "not-a-repository";
  fs::create_directories(outside);
  const struct {
    const char* closed;
    const char* prefix;
  } cases[] = {{"2>&-", "stderr"}, {"<&- >&- 2>&-", "all"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.closed);
    const std::string script =
        std::string("cd \"$1\" && exec \"$2\" quill 1 ") + c.prefix + " " + c.closed;
    auto run = testing::run_command(
        {"sh", "-c", script, "sh", testing::path_text(outside), ORV_COMMIT_DRIVER_EXE});
    EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
    EXPECT_EQ(git({"-C", testing::path_text(worktree_), "log", "-1", "--format=%s"}),
              std::string(c.prefix) + " 0");
    for (const auto& entry : fs::recursive_directory_iterator(home_ / "home")) {
      if (!entry.is_regular_file() ||
          entry.path().string().find("/objects/") != std::string::npos) {
        continue;
      }
      EXPECT_EQ(testing::read_file(entry.path()).find("WARNING"), std::string::npos)
          << entry.path();
    }
  }
}
#endif

// The stamp describes the project the host works in, found from the directory alone.
TEST_F(CallerRepository, TheStampDescribesTheProjectFoundFromTheDirectory) {
  testing::write_file(worktree_ / "m.md", "stamped\n");
  auto made = [&] {
    testing::ScopedEnv git_dir("GIT_DIR", testing::path_text(home_ / "elsewhere.git"));
    return commit_agent_payload("quill", {"m.md"}, "stamped",
                                CommitOptions{.project_dir = project_});
  }();
  ASSERT_TRUE(made) << made.error().debug();
  const std::string body = git({"-C", testing::path_text(worktree_), "log", "-1", "--format=%B"});
  EXPECT_NE(body.find("\nProject: user-project\n"), std::string::npos) << body;
  EXPECT_NE(
      body.find("\nHead-SHA: " + git({"-C", testing::path_text(project_), "rev-parse", "HEAD"})),
      std::string::npos)
      << body;
}

// A host run by the project's own hooks while the user commits there: the agent's commits land on
// its branch and the remote, and the project ends with exactly the user's commit.
TEST_F(CallerRepository, HostsRunFromThePreCommitAndPostCommitHooks) {
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "the hooks run in the build machine's git behind the bridge, which cannot "
                    "start a Windows program";
  }
  for (const char* hook : {"pre-commit", "post-commit"}) {
    const fs::path file = project_ / ".git" / "hooks" / hook;
    testing::write_file(file, std::string("#!/bin/sh\nexec '") + ORV_COMMIT_DRIVER_EXE +
                                  "' quill 1 " + (hook[1] == 'r' ? "pre" : "post") + " >> '" +
                                  testing::path_text(home_ / "hooks.log") + "' 2>&1\n");
    testing::make_executable_for_git(file);
  }
  testing::write_file(project_ / "change.md", "the user's change\n");
  git({"-C", testing::path_text(project_), "add", "change.md"});
  auto committed = testing::run_command(
      {"git", "-C", testing::path_text(project_), "commit", "-q", "-m", "user's second commit"});
  ASSERT_EQ(committed.exit_code, 0) << committed.err << testing::read_file(home_ / "hooks.log");

  EXPECT_EQ(testing::read_file(home_ / "hooks.log"), "ok pre 0\nok post 0\n");
  EXPECT_EQ(agent_log(worktree_), "post 0\npre 0\n");
  EXPECT_EQ(agent_log(remote_), "post 0\npre 0\n");
  EXPECT_EQ(git({"-C", testing::path_text(project_), "log", "--format=%s"}),
            "user's second commit\nuser's commit");
  EXPECT_EQ(git({"-C", testing::path_text(project_), "ls-tree", "-r", "--name-only", "HEAD"}),
            "README\nchange.md");
  EXPECT_EQ(git({"-C", testing::path_text(project_), "status", "--porcelain"}), "");
}

// The user's directories as each platform names them, below a name that is not ASCII (UTF-16 on
// the system's side on Windows, UTF-8 in git and in the stamp).
TEST(UsersHome, APayloadLandsInTheHomeFoundFromTheUsersDirectoriesAndNamesTheMachine) {
  testing::IsolatedHome isolated;
  const fs::path user = isolated.path() / platform::path_from_utf8(
                                              "Zo\xC3\xAB \xC3\x9Cn\xC3\xAF"
                                              "code");
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    fs::path home;
  } cases[] = {
#ifdef _WIN32
      {"LOCALAPPDATA",
       {{"LOCALAPPDATA", testing::path_text(user / "Local")},
        {"USERPROFILE", testing::path_text(user / "elsewhere")}},
       user / "Local" / "orv"},
      {"USERPROFILE without LOCALAPPDATA",
       {{"LOCALAPPDATA", std::nullopt}, {"USERPROFILE", testing::path_text(user)}},
       user / "AppData" / "Local" / "orv"},
#else
      {"XDG_DATA_HOME",
       {{"XDG_DATA_HOME", testing::path_text(user / "data")},
        {"HOME", testing::path_text(user / "elsewhere")}},
       user / "data" / "orv"},
      {"HOME without XDG_DATA_HOME",
       {{"XDG_DATA_HOME", std::nullopt}, {"HOME", testing::path_text(user)}},
       user / ".local" / "share" / "orv"},
#endif
  };
  testing::ScopedEnv no_home("ORV_HOME", std::nullopt);
  testing::ScopedEnv machine("COMPUTERNAME", "Zo\xC3\xAB-box");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const auto& [name, value] : c.env)
      env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    EXPECT_EQ(home_dir(), c.home);
    const std::string message = "remembered " + std::to_string(++n);
    auto made = commit_agent_files("quill", {{"m.md", message + "\n"}}, message);
    ASSERT_TRUE(made) << made.error().debug();
    const fs::path worktree = c.home / "psyches" / "tracked" / "agents" / "quill";
    EXPECT_EQ(testing::read_file(worktree / "m.md"), message + "\n");
    const std::string body = git({"-C", testing::path_text(worktree), "log", "-1", "--format=%B"});
    EXPECT_EQ(body.rfind(message + "\n\nMachine: Zo\xC3\xAB-box\n", 0), 0u) << body;
  }
}

}  // namespace
}  // namespace orv
