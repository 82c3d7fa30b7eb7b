#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/tracked/housekeeping.hpp"
#include "orv/tracked.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

using testing::git;
namespace fake = testing::fake;
using testing::path_text;

const std::string kPlatformSettings = testing::library_git_settings_logged();
using testing::read_file;

constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

// The seed commit object written out from its fixed inputs, hashed by git on its own.
std::string independently_computed_seed_id() {
  std::string object = std::string("tree ") + kEmptyTree + "\n" + "author orv-bootstrap <" +
                       std::string(kCommitterEmail) + "> 0 +0000\n" + "committer orv-bootstrap <" +
                       std::string(kCommitterEmail) + "> 0 +0000\n" + "\n" + "init: tracked seed\n";
  auto result = testing::run_command({"git", "hash-object", "-t", "commit", "--stdin"}, object);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  return std::string(result.out.substr(0, 40));
}

TEST(EnsureTrackedRepo, FreshHomeGetsABareSeedWithTheFixedCommit) {
  testing::IsolatedHome home;
  auto seed = ensure_tracked_repo();
  ASSERT_TRUE(seed) << seed.error().debug();
  EXPECT_EQ(*seed, home / "home" / "psyches" / "tracked" / "seed");
  const std::string s = seed->string();

  EXPECT_EQ(git({"-C", s, "rev-parse", "--is-bare-repository"}), "true");
  EXPECT_EQ(git({"-C", s, "symbolic-ref", "HEAD"}), "refs/heads/main");
  EXPECT_EQ(git({"-C", s, "rev-list", "--count", "main"}), "1");
  EXPECT_EQ(git({"-C", s, "log", "-1", "--format=%T|%P|%an <%ae>|%cn <%ce>|%at|%ct|%B", "main"}),
            std::string(kEmptyTree) + "||orv-bootstrap <" + std::string(kCommitterEmail) +
                ">|orv-bootstrap <" + std::string(kCommitterEmail) + ">|0|0|init: tracked seed");
  EXPECT_EQ(git({"-C", s, "config", "gc.worktreePruneExpire"}), "never");
  EXPECT_EQ(git({"-C", s, "config", "core.autocrlf"}), "false");
  EXPECT_EQ(git({"-C", s, "config", "core.eol"}), "lf");
  EXPECT_EQ(git({"-C", s, "rev-parse", "main"}), independently_computed_seed_id());
  // The seed commit's tree is stored, so the repository is whole by git's own check.
  auto fsck = testing::run_command({"git", "-C", s, "fsck", "--strict"});
  EXPECT_EQ(fsck.exit_code, 0) << fsck.out << fsck.err;
}

// Every worktree reads the seed's info/attributes before a branch's own, and the seed's
// configuration before the user's: a seed made before they were set, or whose attributes file
// was edited, gets both on its next use.
TEST(EnsureTrackedRepo, TheSeedKeepsBytesAsTheyAreAndNoGlobalExcludesAlsoWhenOlder) {
  testing::IsolatedHome home;
  auto seed = ensure_tracked_repo();
  ASSERT_TRUE(seed) << seed.error().debug();
  const std::filesystem::path attributes = *seed / "info" / "attributes";
  const std::string written = read_file(attributes);
  for (const char* before : {"", "* text eol=crlf\n"}) {
    if (*before) {
      testing::write_file(attributes, before);
    } else {
      std::filesystem::remove(attributes);
    }
    git({"-C", seed->string(), "config", "--unset", "core.excludesFile"});
    ASSERT_TRUE(ensure_tracked_repo());
    EXPECT_EQ(read_file(attributes), written) << "before: " << before;
    auto excludes =
        testing::run_command({"git", "-C", seed->string(), "config", "--get", "core.excludesFile"});
    EXPECT_EQ(excludes.exit_code, 0) << "before: " << before;
    EXPECT_EQ(excludes.out, "\n");
  }
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  testing::write_file(
      *worktree / ".gitattributes",
      "* text eol=crlf working-tree-encoding=UTF-16 ident filter=x diff=x merge=x\n");
  EXPECT_EQ(git({"-C", worktree->string(), "check-attr", "text", "eol", "working-tree-encoding",
                 "ident", "filter", "diff", "merge", "--", "notes.md"}),
            "notes.md: text: unset\nnotes.md: eol: unset\nnotes.md: working-tree-encoding: unset\n"
            "notes.md: ident: unset\nnotes.md: filter: unset\nnotes.md: diff: unspecified\n"
            "notes.md: merge: unspecified");
}

// The seed's id, the root every agent branch of every installation shares. Fixed forever: a
// machine that made another would share no history with the rest of its remote.
constexpr const char* kSeedId = "684d092fe83804afab3fe7d213c3a595e423bec7";

// Every setting of a user's git configuration or environment that could change the seed
// commit's bytes (and with them its id) or the repository's object format.
TEST(EnsureTrackedRepo, NoUserSettingChangesTheSeedId) {
  const struct {
    const char* what;
    std::string config;  // lines of the global git configuration, after the test's own
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"none but the test's own", "", {}},
      {"another identity, default branch and line endings",
       "[user]\n\tname = Someone Else\n\temail = else@example.invalid\n"
       "[init]\n\tdefaultBranch = trunk\n[core]\n\tautocrlf = true\n",
       {}},
      {"a commit encoding other than UTF-8", "[i18n]\n\tcommitEncoding = ISO-8859-1\n", {}},
      {"sha256 by configuration", "[init]\n\tdefaultObjectFormat = sha256\n", {}},
      {"sha256 by environment", "", {{"GIT_DEFAULT_HASH", "sha256"}}},
      {"identity and dates in the environment",
       "",
       {{"GIT_AUTHOR_NAME", "Mallory"},
        {"GIT_AUTHOR_EMAIL", "m@evil"},
        {"GIT_AUTHOR_DATE", "2001-01-01T00:00:00Z"},
        {"GIT_COMMITTER_NAME", "Mallory"},
        {"GIT_COMMITTER_EMAIL", "m@evil"},
        {"GIT_COMMITTER_DATE", "2001-01-01T00:00:00Z"}}},
      {"another comment character", "[core]\n\tcommentChar = %\n", {}},
      {"an identity only from configuration, and none there",
       "[user]\n\tuseConfigOnly = true\n\tname =\n\temail =\n",
       {}},
      {"another time zone", "", {{"TZ", "Pacific/Chatham"}}},
      {"signing everything", "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = false\n", {}},
      {"settings passed on git's command line",
       "",
       {{"GIT_CONFIG_PARAMETERS", "'user.name'='Mallory' 'i18n.commitencoding'='ISO-8859-1'"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::IsolatedHome home;
    testing::write_file(home / "gitconfig", read_file(home / "gitconfig") + c.config);
    std::vector<std::unique_ptr<testing::ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<testing::ScopedEnv>(name, value));
    }
    auto seed = ensure_tracked_repo();
    ASSERT_TRUE(seed) << seed.error().debug();
    env.clear();
    EXPECT_EQ(git({"-C", seed->string(), "rev-parse", "main"}), kSeedId);
    EXPECT_EQ(git({"-C", seed->string(), "rev-parse", "--show-object-format"}), "sha1");
  }
}

// POSIX only for now: under Wine the worktrees git registers through the test's git bridge name
// their directories in the bridge's Unix form, which the look does not take for the worktree's
// own, so it always leaves the decision to git's prune (correct, only not spared).
#ifndef _WIN32
TEST(EnsureTrackedRepo, SecondCallRunsNoGitWhileNothingIsToPrune) {
  testing::IsolatedHome home;
  ASSERT_TRUE(ensure_worktree_for(WorktreeKind::Agent, "quill"));
  ASSERT_TRUE(ensure_worktree_for(WorktreeKind::Agent, "wren"));
  auto log = home / "git-calls";
  testing::FakeProgram wrapper("git", {{"", {fake::log_args(log), fake::run_real_git()}}});
  auto again = ensure_tracked_repo();
  ASSERT_TRUE(again);
  auto seed = home / "home" / "psyches" / "tracked" / "seed";
  EXPECT_EQ(*again, seed);
  EXPECT_FALSE(std::filesystem::exists(log)) << read_file(log);

  // A registration whose worktree is gone is pruned, as git's prune does on every call.
  std::filesystem::remove_all(home / "home" / "psyches" / "tracked" / "agents" / "wren");
  ASSERT_TRUE(ensure_tracked_repo());
  EXPECT_EQ(read_file(log), kPlatformSettings + "-C " + path_text(seed) + " worktree prune\n");
  EXPECT_FALSE(std::filesystem::exists(seed / "worktrees" / "wren"));
  EXPECT_TRUE(std::filesystem::exists(seed / "worktrees" / "quill"));
}

// The look that spares the prune answers as git's own prune would: whenever git would remove
// something (its dry run names it), the look says so.
TEST(WorktreePrune, TheLookAgreesWithGitsOwnRules) {
  namespace fs = std::filesystem;
  const struct {
    const char* what;
    std::function<void(const fs::path& seed, const fs::path& agents)> change;
    bool needed;
  } cases[] = {
      {"every worktree present", [](const fs::path&, const fs::path&) {}, false},
      {"a worktree deleted",
       [](const fs::path&, const fs::path& agents) { fs::remove_all(agents / "wren"); }, true},
      {"a deleted worktree that is locked",
       [](const fs::path& seed, const fs::path& agents) {
         git({"-C", seed.string(), "worktree", "lock", (agents / "wren").string()});
         fs::remove_all(agents / "wren");
       },
       false},
      {"an empty gitdir file",
       [](const fs::path& seed, const fs::path&) {
         testing::write_file(seed / "worktrees" / "wren" / "gitdir", "\n");
       },
       true},
      {"no gitdir file",
       [](const fs::path& seed, const fs::path&) {
         fs::remove(seed / "worktrees" / "wren" / "gitdir");
       },
       true},
      {"a file among the registrations",
       [](const fs::path& seed, const fs::path&) {
         testing::write_file(seed / "worktrees" / "stray", "x\n");
       },
       true},
      {"two registrations of one worktree",
       [](const fs::path& seed, const fs::path&) {
         fs::copy_file(seed / "worktrees" / "quill" / "gitdir",
                       seed / "worktrees" / "wren" / "gitdir",
                       fs::copy_options::overwrite_existing);
       },
       true},
      {"no registrations left, only their directory",
       [](const fs::path& seed, const fs::path&) {
         fs::remove_all(seed / "worktrees");
         fs::create_directories(seed / "worktrees");
       },
       true},
      {"no registrations at all",
       [](const fs::path& seed, const fs::path&) { fs::remove_all(seed / "worktrees"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::IsolatedHome home;
    ASSERT_TRUE(ensure_worktree_for(WorktreeKind::Agent, "quill"));
    ASSERT_TRUE(ensure_worktree_for(WorktreeKind::Agent, "wren"));
    const fs::path tracked = home / "home" / "psyches" / "tracked";
    c.change(tracked / "seed", tracked / "agents");
    EXPECT_EQ(detail::worktree_prune_needed(tracked / "seed"), c.needed);
    // git's dry run names what it would remove (an empty worktrees/ it removes silently).
    const std::string would =
        testing::run_command({"git", "-C", (tracked / "seed").string(), "worktree", "prune", "-n"})
            .err;
    if (!would.empty()) {
      EXPECT_TRUE(c.needed) << would;
    }
    if (c.needed && fs::exists(tracked / "seed" / "worktrees" / "quill")) {
      EXPECT_FALSE(would.empty());
    }
  }
}
#endif

// A first start stopped part way (its host killed, the disk full) left a seed without its
// branch: the next start finishes it, and agents get worktrees on it.
TEST(EnsureTrackedRepo, ABootstrapThatStoppedPartWayIsFinished) {
  const struct {
    const char* what;
    std::vector<std::vector<std::string>> left;  // git commands run on the seed directory
    bool head_only;
  } cases[] = {
      {"only HEAD written", {}, true},
      {"after init", {{"init", "-q", "--bare"}}, false},
      {"after init and the empty tree",
       {{"init", "-q", "--bare"}, {"hash-object", "-w", "-t", "tree", "/dev/null"}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::IsolatedHome home;
    auto seed = home / "home" / "psyches" / "tracked" / "seed";
    std::filesystem::create_directories(seed);
    if (c.head_only) testing::write_file(seed / "HEAD", "ref: refs/heads/main\n");
    for (auto args : c.left) {
      args.insert(args.begin(), {"-C", path_text(seed)});
      git(args);
    }
    auto made = ensure_tracked_repo();
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_EQ(git({"-C", path_text(seed), "rev-parse", "main"}), kSeedId);
    EXPECT_EQ(git({"-C", path_text(seed), "symbolic-ref", "HEAD"}), "refs/heads/main");
    auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
  }
}

TEST(EnsureTrackedRepo, AFailingStepIsReportedWithGitsMessage) {
  testing::IsolatedHome home;
  testing::FakeProgram git(
      "git", {{"config", {fake::err("error: could not lock config file\n"), fake::exit_with(255)}},
              {"", {fake::run_real_git()}}});
  auto seed = ensure_tracked_repo();
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().kind(), TrackedError::Kind::GitFailed);
  EXPECT_EQ(seed.error().text(), "error: could not lock config file\n");
}

TEST(EnsureTrackedRepo, CommitTreeFailureCarriesItsRawStandardError) {
  testing::IsolatedHome home;
  testing::FakeProgram git(
      "git", {{"commit-tree", {fake::err("fatal: nope \xFF\n"), fake::exit_with(128)}},
              {"", {fake::run_real_git()}}});
  auto seed = ensure_tracked_repo();
  ASSERT_FALSE(seed);
  EXPECT_EQ(seed.error().kind(), TrackedError::Kind::GitFailed);
  EXPECT_EQ(seed.error().text(), "fatal: nope \xEF\xBF\xBD\n");
}

}  // namespace
}  // namespace orv
