// Hostile inputs to the public calls: agent ids that would leave the tracked directory or read
// as options, remote URLs that read as options or commands, and payload paths that read as
// options or pathspec magic.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "platform/access.hpp"
#include "reliability/fault_support.hpp"
#include "support/test_support.hpp"
#include "text/utf8.hpp"

namespace orv::reliability {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::git;
using testing::read_file;
using testing::write_file;

// ---- agent ids ------------------------------------------------------------------------------

TEST(HostileIds, AreRefusedBeforeTheHomeIsCreatedOrGitRuns) {
  testing::IsolatedHome home;
  const fs::path calls = home / "git-calls";
  testing::FakeProgram fake(
      "git", {{"", {testing::fake::log_args(calls), testing::fake::run_real_git()}}});

  for (const std::string& id : testing::invalid_agent_ids()) {
    const auto expect_refused = [&id](const auto& result, const char* call) {
      ASSERT_FALSE(result) << call << " accepted " << text::quoted(id);
      EXPECT_EQ(result.error().kind(), TrackedError::Kind::InvalidId) << call;
      EXPECT_EQ(result.error().text(), id) << call << ": the id comes back unchanged";
    };
    expect_refused(ensure_worktree(id), "ensure_worktree");
    expect_refused(ensure_worktree_for(WorktreeKind::Project, id), "ensure_worktree_for");
    expect_refused(commit_agent_payload(id, {"a.md"}, "m"), "commit_agent_payload");
    expect_refused(commit_agent_files(id, {{"a.md", "a\n"}}, "m"), "commit_agent_files");
    expect_refused(sync_agent_branch(id), "sync_agent_branch");
  }
  EXPECT_FALSE(fs::exists(home / "home")) << "the home directory was created";
  EXPECT_FALSE(fs::exists(calls)) << "git ran: " << read_file(calls);
}

TEST(HostileIds, IdsThatLookLikeOptionsAreOnlyNames) {
  testing::IsolatedHome home;
  const fs::path tracked = home / "home" / "psyches" / "tracked";
  for (const std::string id : {"-", "--force", "-b", "--help", "-f_x"}) {
    auto worktree = ensure_worktree(id);
    ASSERT_TRUE(worktree) << id << ": " << worktree.error().debug();
    EXPECT_EQ(*worktree, tracked / "agents" / id);
    EXPECT_EQ(git({"-C", testing::path_text(*worktree), "rev-parse", "--abbrev-ref", "HEAD"}),
              "a-" + id);
    write_file(*worktree / "a.md", id + "\n");
    auto committed = commit_agent_payload(id, {"a.md"}, "by " + id);
    ASSERT_TRUE(committed) << id << ": " << committed.error().debug();
    EXPECT_EQ(git({"-C", testing::path_text(*worktree), "log", "-1", "--format=%s"}), "by " + id);
  }
  // Nothing but the worktrees' own branches and main was made.
  EXPECT_EQ(git({"-C", testing::path_text(tracked / "seed"), "for-each-ref",
                 "--format=%(refname:short)", "refs/heads/"}),
            "a--\na---force\na---help\na--b\na--f_x\nmain");
  std::vector<std::string> entries;
  for (const auto& entry : fs::directory_iterator(tracked / "agents"))
    entries.push_back(entry.path().filename().string());
  std::sort(entries.begin(), entries.end());
  // Each worktree, and beside it the lock its commits take.
  EXPECT_EQ(entries,
            (std::vector<std::string>{"-", "--force", "--force.lock", "--help", "--help.lock",
                                      "-.lock", "-b", "-b.lock", "-f_x", "-f_x.lock"}));
}

// ---- remote URLs ----------------------------------------------------------------------------

struct HostileUrl {
  const char* name;
  // The URL, given the path of a file that must never come to exist.
  std::string (*url)(const std::string& marker);
  // Whether git is expected to start ssh for it (the check that the ssh probe works).
  bool starts_ssh;
};

void PrintTo(const HostileUrl& c, std::ostream* out) {
  *out << c.name;
}

const HostileUrl kHostileUrls[] = {
    {"UploadPackOption", [](const std::string& m) { return "--upload-pack=touch " + m; }, false},
    {"ReceivePackOption", [](const std::string& m) { return "--receive-pack=touch " + m; }, false},
    {"SshOptionAsScpHost", [](const std::string&) { return std::string("-oProxyCommand=id:x"); },
     false},
    {"SshOptionAsUrlHost",
     [](const std::string&) { return std::string("ssh://-oProxyCommand=id/x"); }, false},
    {"ExtTransport", [](const std::string& m) { return "ext::sh -c touch% " + m; }, false},
    {"ShellInPath", [](const std::string& m) { return "/nonexistent/$(touch " + m + ")"; }, false},
    {"PlainSshHost", [](const std::string&) { return std::string("ssh://example.invalid/x"); },
     true},
};

class HostileRemote : public ::testing::TestWithParam<HostileUrl> {
 protected:
  testing::IsolatedHome home_;
};

TEST_P(HostileRemote, IsStoredAsTheLiteralOriginAndRunsNothing) {
  const fs::path marker = home_ / "marker";
  const fs::path ssh_ran = home_ / "ssh-ran";
  const std::string url = GetParam().url(script_path(marker));
  // Should git reach for ssh at all, it finds this one, which only leaves a trace.
  const fs::path ssh = home_ / "ssh";
  write_file(ssh, "#!/bin/sh\ntouch " + sh_quote(script_path(ssh_ran)) + "\nexit 1\n");
  testing::make_executable_for_git(ssh);
  testing::ScopedEnv ssh_command("GIT_SSH", testing::path_text(ssh));

  ASSERT_TRUE(testing::save_enabled_sync(url));
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  // Under Wine the bridge shows the marker's Unix path in git's output as a Z: path, as git for
  // Windows would print it; elsewhere the two are the same.
  EXPECT_EQ(git({"-C", testing::path_text(*worktree), "config", "--get", "remote.origin.url"}),
            GetParam().url(git_path_string(marker)));

  write_file(*worktree / "a.md", "payload\n");
  auto committed = commit_agent_payload("quill", {"a.md"}, "m");
  ASSERT_TRUE(committed) << committed.error().debug();
  const SyncSettings after = load_sync_settings();
  EXPECT_EQ(after.consecutive_failures, 1u) << "the push must fail, and be recorded";
  ASSERT_TRUE(after.last_failure_reason);
  EXPECT_EQ(after.last_failure_reason->rfind("nonzero: ", 0), 0u) << *after.last_failure_reason;
  EXPECT_FALSE(fs::exists(marker)) << "the URL ran a command";
  EXPECT_EQ(fs::exists(ssh_ran), GetParam().starts_ssh) << url;
}

INSTANTIATE_TEST_SUITE_P(Urls, HostileRemote, ::testing::ValuesIn(kHostileUrls),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- payload paths --------------------------------------------------------------------------

TEST(HostilePaths, NamesThatLookLikeOptionsOrPathspecMagicAreCommittedAsThoseFiles) {
  testing::IsolatedHome home;
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  const std::string w = testing::path_text(*worktree);
  // Files that a misread name would sweep in.
  write_file(*worktree / "bystander", "must stay untracked\n");
  write_file(*worktree / "list", "bystander\n");
  std::vector<std::string> names = {
      "-A", "--all", "-u", "--chmod=+x", "--", "-", "--pathspec-from-file=list", "-n", "[bl]ist",
  };
#ifndef _WIN32
  // Windows allows neither '*' nor ':' in a file's name.
  names.insert(names.end(), {"*", ":!x", ":(top)bystander", ":(glob)*"});
#endif
  for (const std::string& name : names)
    write_file(*worktree / name, name + "\n");

  auto committed = commit_agent_payload("quill", names, "odd names");
  ASSERT_TRUE(committed) << committed.error().debug();
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  std::vector<std::string> stored;
  const std::string listed = git({"-C", w, "ls-tree", "-z", "--name-only", "HEAD"});
  for (std::size_t start = 0; start < listed.size();) {
    const std::size_t end = listed.find('\0', start);
    stored.push_back(listed.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  EXPECT_EQ(stored, expected);
  // Each file holds its own content, with no executable bit.
  for (const std::string& name : names) {
    EXPECT_EQ(testing::run_command({"git", "-C", w, "cat-file", "blob", "HEAD:./" + name}).out,
              name + "\n")
        << name;
  }
  EXPECT_EQ(git({"-C", w, "ls-tree", "HEAD", "--", "--chmod=+x"}).substr(0, 6), "100644");
}

// ---- files that can hold a secret ---------------------------------------------------------

fs::perms mode_of(const fs::path& path) {
  return fs::status(path).permissions() & fs::perms::mask;
}

// The remote's URL may carry a password (https://user:password@host/...): the files the library
// creates that hold it, and the home it creates, are its owner's alone.
TEST(Secrets, FilesAndTheHomeTheLibraryCreatesAreTheOwnersAlone) {
  testing::IsolatedHome home;
  const fs::path orv_home = home / "nested" / "home";
  testing::ScopedEnv env("ORV_HOME", testing::path_text(orv_home));
  ASSERT_TRUE(testing::save_enabled_sync("https://alice:s3cret@example.invalid/memory.git"));
  ASSERT_TRUE(ensure_worktree("quill"));
  const fs::path seed = orv_home / "psyches" / "tracked" / "seed";
  ASSERT_NE(read_file(seed / "config").find("s3cret"), std::string::npos) << "origin is wired";

#ifdef _WIN32
  // The home's access control list names its owner alone, and what is made inside inherits it
  // (Wine 8 gives new files no inherited entries, so only Windows shows the files).
  EXPECT_FALSE(platform::readable_by_others(orv_home));
  if (!testing::running_under_wine()) {
    EXPECT_FALSE(platform::readable_by_others(orv_home / "settings.json"));
    EXPECT_FALSE(platform::readable_by_others(seed / "config"));
  }
#else
  EXPECT_EQ(mode_of(orv_home), fs::perms::owner_all);
  EXPECT_EQ(mode_of(orv_home / "settings.json"), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(mode_of(seed / "config"), fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(Secrets, AnExistingFileOrHomeKeepsTheModeItsOwnerGaveIt) {
#ifdef _WIN32
  GTEST_SKIP() << "file modes are POSIX's; on Windows a home's access control list is examined, "
                  "never changed (fs_test shows a shared file is seen to be shared)";
#endif
  testing::IsolatedHome home;
  const fs::path orv_home = home / "home";
  const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                      fs::perms::others_read | fs::perms::others_exec;
  const auto readable = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                        fs::perms::others_read;
  fs::create_directories(orv_home);
  fs::permissions(orv_home, shared, fs::perm_options::replace);
  write_file(orv_home / "settings.json", "{}");
  fs::permissions(orv_home / "settings.json", readable, fs::perm_options::replace);

  ASSERT_TRUE(testing::save_enabled_sync("https://alice:s3cret@example.invalid/memory.git"));
  EXPECT_EQ(mode_of(orv_home), shared);
  EXPECT_EQ(mode_of(orv_home / "settings.json"), readable);
}

}  // namespace
}  // namespace orv::reliability
