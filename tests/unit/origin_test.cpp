/*
 * Checks how the git remote named origin in a worktree follows the sync settings and explicit
 * changes of URL. The WireOrigin tests save a state and URL, call wire_origin on one worktree,
 * then read the result back with git itself. Two of them also put a logging wrapper in front of
 * git, to check which commands ran and not just how things ended. The last test drives
 * point_origin_at through its outcomes in sequence on one store, so its steps depend on their
 * order.
 */
#include <gtest/gtest.h>

#include <string>

#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fake = testing::fake;
using testing::git;
using testing::path_text;

// Text expected in a logged git call ahead of "-C". It is joined to "-C" with nothing between, so
// it has to bring its own separator.
const std::string kPlatformSettings = testing::library_git_settings_logged();

class WireOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto worktree = ensure_worktree_for(WorktreeKind::Agent, "quill");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so a test never runs with
    // worktree_ empty.
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = path_text(*worktree);
  }
  void save(SyncState state, std::optional<std::string> url) {
    SyncSettings record;
    record.state = state;
    record.remote_url = std::move(url);
    ASSERT_TRUE(save_sync_settings(record));
  }
  std::string remotes() { return git({"-C", worktree_, "remote", "-v"}); }

  testing::IsolatedHome home_;
  std::string worktree_;
};

TEST_F(WireOrigin, AddsOriginOnlyWhenEnabledWithAUrl) {
  // The first row has the right state but no URL; the other four have a URL but another state.
  // Either condition missing must be enough to leave the remotes alone.
  const struct {
    SyncState state;
    std::optional<std::string> url;
  } inactive[] = {
      {SyncState::Enabled, std::nullopt}, {SyncState::Unset, "/r.git"},
      {SyncState::Declined, "/r.git"},    {SyncState::RemindLater, "/r.git"},
      {SyncState::Failing, "/r.git"},
  };
  auto log = home_ / "git-calls";
  {
    // Logs the arguments, then runs the real git, so behaviour is unchanged. The block ends the
    // wrapper before the test's own git calls, which would otherwise be logged too.
    testing::FakeProgram wrapper("git", {{"", {fake::log_args(log), fake::run_real_git()}}});
    for (const auto& c : inactive) {
      save(c.state, c.url);
      wire_origin(worktree_);
    }
  }
  EXPECT_FALSE(std::filesystem::exists(log)) << "no git command may run";
  EXPECT_EQ(remotes(), "");

  // The same worktree now gets its origin, which shows that the rows above were held back by their
  // settings and not by an unusable worktree.
  save(SyncState::Enabled, "/srv/remote.git");
  wire_origin(worktree_);
  EXPECT_EQ(git({"-C", worktree_, "remote", "get-url", "origin"}), "/srv/remote.git");
}

TEST_F(WireOrigin, NeverChangesAnExistingOriginAndOnlyListsRemotes) {
  // Added before the wrapper exists, so this call is not in the log.
  git({"-C", worktree_, "remote", "add", "origin", "/elsewhere.git"});
  save(SyncState::Enabled, "/srv/remote.git");
  auto log = home_ / "git-calls";
  {
    testing::FakeProgram wrapper("git", {{"", {fake::log_args(log), fake::run_real_git()}}});
    wire_origin(worktree_);
  }
  // Compares the whole log, so a second git call of whatever kind fails the test, even one that
  // changes nothing.
  EXPECT_EQ(testing::read_file(log), kPlatformSettings + "-C " + worktree_ + " remote\n");
  EXPECT_EQ(git({"-C", worktree_, "remote", "get-url", "origin"}), "/elsewhere.git");
}

TEST_F(WireOrigin, ARemoteOnlyNamedLikeOriginIsNotOrigin) {
  // A prefix or substring match on the remote list would take origin2 for origin and add nothing.
  git({"-C", worktree_, "remote", "add", "origin2", "/other.git"});
  save(SyncState::Enabled, "/srv/remote.git");
  wire_origin(worktree_);
  EXPECT_EQ(git({"-C", worktree_, "remote", "get-url", "origin"}), "/srv/remote.git");
  EXPECT_EQ(git({"-C", worktree_, "remote", "get-url", "origin2"}), "/other.git");
}

TEST_F(WireOrigin, AUrlBeginningWithADashIsTheUrlNotAnOption) {
  // This is a real option of git remote add, so passed without protection it would be parsed
  // instead of stored.
  save(SyncState::Enabled, "--mirror=fetch");
  wire_origin(worktree_);
  EXPECT_EQ(git({"-C", worktree_, "config", "remote.origin.url"}), "--mirror=fetch");
  // git config exits with 1 when the key is absent, hence run_command, which exposes the exit
  // code.
  EXPECT_EQ(
      testing::run_command({"git", "-C", worktree_, "config", "remote.origin.mirror"}).exit_code, 1)
      << "the URL must not have configured a mirror";
}

TEST_F(WireOrigin, APathThatIsNotAWorktreeIsAbsorbed) {
  save(SyncState::Enabled, "/srv/remote.git");
  testing::TempDir plain;
  wire_origin(plain.path());  // must simply return
  EXPECT_FALSE(std::filesystem::exists(plain / ".git"));
}

// A runtime that changes remote_url moves origin with point_origin_at: every worktree follows,
// and the next sync reaches the new remote.
TEST(PointOriginAt, AddsMovesOrLeavesOriginForEveryWorktree) {
  testing::IsolatedHome home;
  // Having no store yet is a successful result with its own kind, not an error.
  auto before_store = point_origin_at("/srv/first.git");
  ASSERT_TRUE(before_store) << before_store.error().debug();
  EXPECT_EQ(before_store->kind, OriginChange::Kind::NoStore);

  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const std::string w = path_text(*worktree);
  auto added = point_origin_at("/srv/first.git");
  ASSERT_TRUE(added) << added.error().debug();
  EXPECT_EQ(added->kind, OriginChange::Kind::Added);
  auto unchanged = point_origin_at("/srv/first.git");
  ASSERT_TRUE(unchanged) << unchanged.error().debug();
  EXPECT_EQ(unchanged->kind, OriginChange::Kind::Unchanged);

  // As a URL: forward slashes, which git prints back as given on every platform.
  const std::string second = git_path_string(home / "second.git");
  // The commit below syncs to this path, so a repository must exist there to receive it.
  git({"init", "-q", "--bare", second});
  ASSERT_TRUE(testing::save_enabled_sync(second));
  auto moved = point_origin_at(second);
  ASSERT_TRUE(moved) << moved.error().debug();
  EXPECT_EQ(moved->kind, OriginChange::Kind::Moved);
  EXPECT_EQ(moved->previous_url, "/srv/first.git");
  EXPECT_EQ(git({"-C", w, "remote", "get-url", "origin"}), second);

  testing::write_file(*worktree / "a.md", "a\n");
  auto made = commit_agent_payload("quill", {"a.md"}, "to the new remote", CommitOptions{});
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(made->sync.succeeded());
  // Read from the new remote itself: the commit's subject on a-quill proves that the sync arrived
  // there, beyond origin merely naming it.
  EXPECT_EQ(git({"-C", second, "log", "-1", "--format=%s", "a-quill"}), "to the new remote");

  auto option_like = point_origin_at("--upload-pack=touch /tmp/x");
  ASSERT_TRUE(option_like) << option_like.error().debug();
  EXPECT_EQ(git({"-C", w, "remote", "get-url", "origin"}), "--upload-pack=touch /tmp/x");
}

}  // namespace
}  // namespace orv
