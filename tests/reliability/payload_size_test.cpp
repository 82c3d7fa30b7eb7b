// Payloads of the sizes agents really write: one file of 200 MB, a directory of 10,000 files.
// Each commits and reaches the remote; a git that really hangs is still stopped at its limit
// (see fault_test), but one that is busy with a large payload is given the time it needs.
//
// Under Wine the payloads are smaller, 50 MB and 2,000 files: git there is the build machine's
// behind the bridge, and reads the files itself, so the size costs what it costs natively (the
// 200 MB file took 31 s, as on Linux) while only the library's side is Windows'; writing 10,000
// files through Wine took more than a minute.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::git;

const bool kUnderWine = testing::running_under_wine();
const int kMegabytes = kUnderWine ? 50 : 200;
const int kFiles = kUnderWine ? 2000 : 10000;

class LargePayload : public ::testing::Test {
 protected:
  void SetUp() override {
    remote_ = home_ / "remote.git";
    git({"init", "-q", "--bare", testing::path_text(remote_)});
    ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(remote_)));
    auto worktree = ensure_worktree("quill");
    ASSERT_TRUE(worktree) << worktree.error().debug();
    worktree_ = *worktree;
  }

  void expect_committed_and_synced(const std::vector<std::string>& paths,
                                   const std::string& message) {
    auto made = commit_agent_payload("quill", paths, message, CommitOptions{});
    ASSERT_TRUE(made) << made.error().debug();
    EXPECT_TRUE(made->sync.succeeded())
        << (made->sync.push.error ? made->sync.push.error->debug() : "no push error");
    EXPECT_EQ(git({"-C", testing::path_text(remote_), "rev-parse", "a-quill"}), made->commit_id);
    EXPECT_EQ(git({"-C", testing::path_text(worktree_), "status", "--porcelain"}), "");
  }

  testing::IsolatedHome home_;
  fs::path remote_;
  fs::path worktree_;
};

TEST_F(LargePayload, AFileOf200MegabytesCommitsAndSyncs) {
  {
    // Bytes that do not compress, so git has all of them to deflate.
    std::ofstream out(worktree_ / "large.bin", std::ios::binary);
    std::mt19937_64 bits(42);
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    for (int mib = 0; mib < kMegabytes; ++mib) {
      for (auto& word : block)
        word = bits();
      out.write(reinterpret_cast<const char*>(block.data()),
                static_cast<std::streamsize>(block.size() * sizeof(block[0])));
    }
    ASSERT_TRUE(out.good());
  }
  expect_committed_and_synced({"large.bin"}, "two hundred megabytes");
}

TEST_F(LargePayload, ADirectoryOfTenThousandFilesCommitsAndSyncs) {
  const fs::path many = worktree_ / "many";
  fs::create_directories(many);
  for (int i = 0; i < kFiles; ++i) {
    testing::write_file(many / ("note-" + std::to_string(i) + ".md"),
                        "note " + std::to_string(i) + "\n");
  }
  expect_committed_and_synced({"many"}, "ten thousand files");
  // Every file, in the commit the remote has.
  const std::string listed =
      git({"-C", testing::path_text(remote_), "ls-tree", "-r", "--name-only", "a-quill", "many"});
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n') + 1, kFiles);
  EXPECT_NE(listed.find("many/note-" + std::to_string(kFiles - 1) + ".md"), std::string::npos);
  EXPECT_EQ(git({"-C", testing::path_text(remote_), "show", "a-quill:many/note-1234.md"}),
            "note 1234");
}

}  // namespace
}  // namespace orv
