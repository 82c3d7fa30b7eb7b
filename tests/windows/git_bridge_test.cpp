// The git bridge of the Windows tests (git_bridge_client.cpp, git_bridge_server.py), run under
// Wine: what the Windows side sees must be what Git for Windows would show, or the tests that
// go through it would test the bridge instead of the library. Each case gives git a path the way
// Windows code spells it and checks the answer a Windows git gives.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "common/sync/fetch_probe.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/status.hpp"
#include "orv/tracked.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::git;
using testing::path_text;

// The id git gives a blob of "today\n".
constexpr const char* kTodayBlob = "5f97c87a549b715a51589e201b7c45bb03b398d9";

class GitBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    git({"init", "-q", path_text(repo_)});
    fs::create_directories(repo_ / "sub" / "dir");
    testing::write_file(repo_ / "sub" / "dir" / "today.md", "today\n");
    testing::write_file(repo_ / "sub" / "dir" / "other.md", "other\n");
  }
  std::string staged() { return git({"-C", path_text(repo_), "ls-files"}); }

  testing::IsolatedHome home_;
  fs::path repo_ = home_ / "repo";
};

TEST_F(GitBridge, ABackslashInAPathspecIsASeparator) {
  // As `orv-tracked commit --stdin 'sub\dir\today.md'` hands the name on.
  git({"-C", path_text(repo_), "add", "--", "sub\\dir\\today.md"});
  EXPECT_EQ(staged(), "sub/dir/today.md");
  auto from_input = testing::run_command(
      {"git", "-C", path_text(repo_), "add", "--pathspec-from-file=-", "--pathspec-file-nul"},
      std::string("sub\\dir\\other.md\0", 17));
  EXPECT_EQ(from_input.exit_code, 0) << from_input.err;
  EXPECT_EQ(staged(), "sub/dir/other.md\nsub/dir/today.md");
}

TEST_F(GitBridge, PathsOnStandardInputAreWindowsPaths) {
  const std::string absolute = path_text(repo_ / "sub" / "dir" / "today.md");
  ASSERT_NE(absolute.find('\\'), std::string::npos) << absolute;
  for (const std::string& path : {absolute, std::string("sub\\dir\\today.md")}) {
    auto hashed = testing::run_command(
        {"git", "-C", path_text(repo_), "hash-object", "--stdin-paths"}, path + "\n");
    EXPECT_EQ(hashed.exit_code, 0) << path << ": " << hashed.err;
    EXPECT_EQ(hashed.out, std::string(kTodayBlob) + "\n") << path;
  }
}

TEST_F(GitBridge, ExtendedLengthPathsAreTheSameDirectories) {
  const std::string plain = path_text(repo_);
  ASSERT_EQ(plain.substr(1, 2), ":\\") << plain;
  const std::string extended = "\\\\?\\" + plain;
  // Git for Windows prints paths with forward slashes, without the extended-length prefix.
  EXPECT_EQ(git({"-C", extended, "rev-parse", "--show-toplevel"}), git_path_string(repo_));
  EXPECT_EQ(git({"-C", plain, "rev-parse", "--show-toplevel"}), git_path_string(repo_));
  git({"-C", extended, "add", "--", "\\\\?\\" + path_text(repo_ / "sub" / "dir" / "today.md")});
  EXPECT_EQ(staged(), "sub/dir/today.md");
}

// git keeps a remote's URL as it was given and prints it back so; the remote is still found.
TEST_F(GitBridge, ARemoteGivenAsAWindowsPathIsKeptAsGiven) {
  const fs::path remote = home_ / "remote.git";
  git({"init", "-q", "--bare", path_text(remote)});
  git({"-C", path_text(repo_), "add", "-A"});
  git({"-C", path_text(repo_), "commit", "-q", "-m", "first"});
  const struct {
    const char* spelling;
    std::string url;
  } cases[] = {
      {"backslashes", path_text(remote)},
      {"forward slashes", git_path_string(remote)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelling);
    const std::string r = path_text(repo_);
    (void)testing::run_command({"git", "-C", r, "remote", "remove", "origin"});
    git({"-C", r, "remote", "add", "--", "origin", c.url});
    EXPECT_EQ(git({"-C", r, "config", "--get", "remote.origin.url"}), c.url);
    EXPECT_EQ(git({"-C", r, "remote", "get-url", "origin"}), c.url);
    EXPECT_EQ(git({"-C", r, "ls-remote", "--get-url", "origin"}), c.url);
    git({"-C", r, "push", "-q", "origin", "HEAD:refs/heads/main"});
    EXPECT_EQ(git({"-C", r, "ls-remote", "origin", "refs/heads/main"}),
              git({"-C", r, "rev-parse", "HEAD"}) + "\trefs/heads/main");
    git({"-C", r, "fetch", "-q", "origin", "main"});
    // Git for Windows names the remote there by the URL as the repository holds it.
    EXPECT_EQ(testing::read_file(repo_ / ".git" / "FETCH_HEAD"),
              detail::fetch_head_record(git({"-C", r, "rev-parse", "HEAD"}), "main", c.url));
    git({"-C", r, "remote", "set-url", "--", "origin", c.url + "-moved"});
    EXPECT_EQ(git({"-C", r, "config", "--get", "remote.origin.url"}), c.url + "-moved");
    git({"-C", r, "config", "remote.origin.url", c.url});
    EXPECT_EQ(git({"-C", r, "config", "--get", "remote.origin.url"}), c.url);
  }
}

// The store's origin, wired from a remote URL that is a Windows path, is the stored URL: the
// status does not call it one that differs.
TEST_F(GitBridge, TheStoresOriginIsTheStoredWindowsPath) {
  const fs::path remote = home_ / "remote.git";
  git({"init", "-q", "--bare", path_text(remote)});
  ASSERT_TRUE(testing::save_enabled_sync(path_text(remote)));
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  EXPECT_EQ(store_origin_url(), path_text(remote));
  EXPECT_FALSE(origin_differs(load_sync_settings(), store_origin_url()));
  auto made = commit_agent_files("quill", {{"a.md", "a\n"}}, "first");
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(made->sync.succeeded()) << made->sync.failure_reason;
  EXPECT_EQ(git({"-C", path_text(remote), "log", "--format=%s", "a-quill"}),
            "first\ninit: tracked seed");
}

// What `orv-tracked commit --stdin 'sub\dir\today.md'` asks of the library: a Windows path
// relative to the worktree, stored under the path git keeps.
TEST_F(GitBridge, ACommitOfAPathWithBackslashesStoresItsGitPath) {
  auto made = commit_agent_files("quill", {{"sub\\dir\\today.md", "today\n"}}, "today");
  ASSERT_TRUE(made) << made.error().debug();
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  EXPECT_EQ(testing::read_file(*worktree / "sub" / "dir" / "today.md"), "today\n");
  EXPECT_EQ(git({"-C", path_text(*worktree), "show", "--format=%s", "--name-only", "HEAD"}),
            "today\n\nsub/dir/today.md");
}

}  // namespace
}  // namespace orv
