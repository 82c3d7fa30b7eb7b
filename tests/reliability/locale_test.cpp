// The library under a translated git: with LANGUAGE=de the git on this machine speaks German,
// yet the library still finds the English words it looks for, because it runs every git child
// with LC_ALL=C.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "reliability/remote_servers.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

using reliability::RemoteServer;
using reliability::ServerKind;
using testing::git;

class GermanGit : public ::testing::Test {
 protected:
  void SetUp() override {
    // git's own words in a directory that is not a repository.
    auto probe = testing::run_command({"git", "-C", home_.path().string(), "checkout", "nope"});
    if (probe.err.find("Schwerwiegend") == std::string::npos) {
      GTEST_SKIP() << "git prints no German under LANGUAGE=de (no German catalogue?): "
                   << probe.err;
    }
  }

  std::string seed() const { return (home_ / "home" / "psyches" / "tracked" / "seed").string(); }

  testing::IsolatedHome home_;
  testing::ScopedEnv language_{"LANGUAGE", "de"};
  testing::ScopedEnv lang_{"LANG", "C.UTF-8"};
  testing::ScopedEnv lc_all_{"LC_ALL", std::nullopt};
  testing::ScopedEnv lc_messages_{"LC_MESSAGES", std::nullopt};
  testing::ScopedEnv no_prompt_{"GIT_TERMINAL_PROMPT", "0"};
};

// The branch is kept, the directory lost: git refuses a new branch of that name ("already
// exists"), and the library attaches the existing one instead.
TEST_F(GermanGit, ALostWorktreeIsReattachedToItsKeptBranch) {
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  testing::write_file(*worktree / "kept.md", "kept\n");
  auto committed = commit_agent_payload("quill", {"kept.md"}, "kept");
  ASSERT_TRUE(committed) << committed.error().debug();
  const std::string tip = git({"-C", worktree->string(), "rev-parse", "HEAD"});

  std::filesystem::remove_all(*worktree);
  git({"-C", seed(), "worktree", "prune"});
  // What git says here without LC_ALL=C: the English words are not in it.
  auto refused = testing::run_command(
      {"git", "-C", seed(), "worktree", "add", "../agents/quill", "-b", "a-quill", "main"});
  ASSERT_NE(refused.exit_code, 0);
  EXPECT_NE(refused.err.find("existiert bereits"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("already exists"), std::string::npos) << refused.err;

  auto again = ensure_worktree("quill");
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(*again, *worktree);
  EXPECT_EQ(git({"-C", again->string(), "rev-parse", "--abbrev-ref", "HEAD"}), "a-quill");
  EXPECT_EQ(git({"-C", again->string(), "rev-parse", "HEAD"}), tip);
  EXPECT_EQ(testing::read_file(*again / "kept.md"), "kept\n");
}

// A remote whose repository is missing. A local path that does not exist is an ordinary
// failure whose reason is git's English text (a German git would have said "Schwerwiegend:");
// a server that answers "Repository not found." is recognised and stops the sync.
struct MissingRemote {
  const char* what;
  std::optional<ServerKind> server;  // none: a local path
  SyncState state;
  std::function<std::string(const std::string& url)> reason;  // how the reason begins
};

void PrintTo(const MissingRemote& c, std::ostream* os) {
  *os << c.what;
}

class GermanGitMissingRemote : public GermanGit,
                               public ::testing::WithParamInterface<MissingRemote> {};

TEST_P(GermanGitMissingRemote, IsReadFromGitsEnglishWords) {
  const MissingRemote& c = GetParam();
  std::optional<RemoteServer> server;
  std::string url = (home_ / "no-such-repository.git").string();
  if (c.server) {
    if (auto missing = reliability::server_unavailable(*c.server)) GTEST_SKIP() << *missing;
    const auto served = home_ / "served";
    std::filesystem::create_directories(served);
    server.emplace(*c.server, served);
    ASSERT_TRUE(server->running());
    url = server->url("no-such-repository.git");
  }
  ASSERT_TRUE(testing::save_enabled_sync(url));

  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  testing::write_file(*worktree / "a.md", "a\n");
  auto committed = commit_agent_payload("quill", {"a.md"}, "a");
  ASSERT_TRUE(committed) << committed.error().debug();

  const SyncSettings record = load_sync_settings();
  EXPECT_EQ(record.state, c.state);
  ASSERT_TRUE(record.last_failure_reason);
  const std::string reason = c.reason(url);
  EXPECT_EQ(record.last_failure_reason->rfind(reason, 0), 0u) << *record.last_failure_reason;
  EXPECT_TRUE(record.last_failure_ts);
  if (c.state == SyncState::Failing) {
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
  } else {
    EXPECT_EQ(record.consecutive_failures, 1u);
    EXPECT_TRUE(record.next_retry_after_ts);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Remotes, GermanGitMissingRemote,
    ::testing::Values(MissingRemote{"local_path", std::nullopt, SyncState::Enabled,
                                    [](const std::string& url) {
                                      return "nonzero: fatal: '" + url +
                                             "' does not appear to be a git repository\n"
                                             "fatal: Could not read from remote repository.";
                                    }},
                      MissingRemote{"http_not_found", ServerKind::HttpNotFound, SyncState::Failing,
                                    [](const std::string&) { return std::string("remote-404"); }}),
    [](const ::testing::TestParamInfo<MissingRemote>& info) {
      return std::string(info.param.what);
    });

}  // namespace
}  // namespace orv
