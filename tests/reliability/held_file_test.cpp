// A worktree file that another process holds open while a sync updates it, as an editor or a
// virus scanner does on Windows (opened without delete sharing, so that it can be neither
// deleted nor renamed over): the remote changed the file, the agent commits a payload and the
// sync follows. Nothing may be lost and nothing may hang: the payload is committed and pushed,
// the branch takes the remote's change, a file the sync could not replace is named in the
// report and stays as it was, and the next sync once the file is closed brings it up to date.
// On POSIX an open file is replaced like any other; the same checks hold.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;
using testing::path_text;

struct Case {
  const char* name;
  // What the agent writes into the held file after the sync that could not replace it (its
  // editor saving); nothing: the agent leaves it alone.
  std::optional<std::string> agent_writes;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

class HeldFile : public ::testing::TestWithParam<Case> {};

// The file is held through the commit and sync that meet the remote's change, and through one
// more payload commit (which moves the branch again); then it is closed and the agent syncs.
TEST_P(HeldFile, ASyncUpdatingAFileHeldOpenLosesNothingAndTheNextSyncCatchesUp) {
  const Case& c = GetParam();
  testing::IsolatedHome home;
  const fs::path remote = home / "remote.git";
  git({"init", "-q", "--bare", path_text(remote)});
  ASSERT_TRUE(testing::save_enabled_sync(path_text(remote)));
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  testing::write_file(*worktree / "notes.md", "notes, first\n");
  ASSERT_TRUE(commit_agent_payload("quill", {"notes.md"}, "notes"));
  testing::push_from_another_clone(remote, "a-quill", home / "elsewhere", "notes.md",
                                   "notes, from elsewhere\n", "elsewhere");
  const std::string w = path_text(*worktree);

  // A second process, as an editor or a virus scanner.
  testing::HeldOpen holder(*worktree / "notes.md");
  ASSERT_TRUE(holder.held()) << "the holder never opened the file";
  testing::write_file(*worktree / "payload.md", "payload\n");
  const auto started = std::chrono::steady_clock::now();
  auto made = commit_agent_payload("quill", {"payload.md"}, "payload", CommitOptions{});
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s) << "the commit and its sync hung";
  ASSERT_TRUE(made) << made.error().debug();
  EXPECT_TRUE(made->sync.succeeded()) << made->sync.failure_reason;

  // The payload is committed and pushed on top of the remote's change.
  EXPECT_EQ(git({"-C", w, "log", "-1", "--format=%s", "a-quill"}), "payload");
  EXPECT_EQ(git({"-C", w, "show", "a-quill:notes.md"}), "notes, from elsewhere");
  EXPECT_EQ(git({"-C", path_text(remote), "rev-parse", "a-quill"}),
            git({"-C", w, "rev-parse", "a-quill"}));
  EXPECT_EQ(testing::read_file(*worktree / "payload.md"), "payload\n");
  // The held file: replaced, or as it was and named in the report.
  const std::string held = testing::read_file(*worktree / "notes.md");
  const auto& held_back = made->sync.held_back;
  const bool reported =
      std::find(held_back.begin(), held_back.end(), "notes.md") != held_back.end();
  if (held == "notes, first\n") {
    EXPECT_TRUE(reported) << "a file the sync could not replace is not reported";
  } else {
    EXPECT_EQ(held, "notes, from elsewhere\n");
    EXPECT_FALSE(reported);
  }

  if (c.agent_writes) testing::write_file(*worktree / "notes.md", *c.agent_writes);
  testing::write_file(*worktree / "second.md", "second\n");
  auto second = commit_agent_payload("quill", {"second.md"}, "second", CommitOptions{});
  ASSERT_TRUE(second) << second.error().debug();
  EXPECT_TRUE(second->sync.succeeded()) << second->sync.failure_reason;

  holder.release();
  auto synced = sync_agent_branch("quill", SyncOptions{.ignore_backoff = true});
  ASSERT_TRUE(synced) << synced.error().debug();
  EXPECT_TRUE(synced->succeeded()) << synced->failure_reason;
  EXPECT_EQ(git({"-C", w, "show", "a-quill:notes.md"}), "notes, from elsewhere");
  EXPECT_EQ(git({"-C", path_text(remote), "rev-parse", "a-quill"}),
            git({"-C", w, "rev-parse", "a-quill"}));
  if (c.agent_writes) {
    EXPECT_EQ(testing::read_file(*worktree / "notes.md"), *c.agent_writes)
        << "what the agent wrote is gone";
    EXPECT_EQ(git({"-C", w, "status", "--porcelain"}), " M notes.md");
  } else {
    EXPECT_EQ(testing::read_file(*worktree / "notes.md"), "notes, from elsewhere\n")
        << "the file stays behind the branch once it is closed";
    EXPECT_EQ(git({"-C", w, "status", "--porcelain"}), "");
  }
  const fs::path git_dir =
      platform::path_from_utf8(git({"-C", w, "rev-parse", "--absolute-git-dir"}));
  for (const char* left : {"orv-sync-journal", "orv-sync-unwritten"}) {
    EXPECT_FALSE(fs::exists(git_dir / left)) << left;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldFile,
                         ::testing::Values(Case{"LeftAlone", std::nullopt},
                                           Case{"WrittenByTheAgent",
                                                std::string("notes, the agent's own\n")}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace orv
