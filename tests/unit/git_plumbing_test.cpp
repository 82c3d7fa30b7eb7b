// The sync's batched git plumbing: several commits' changes from one diff-tree, and objects read
// once per sync.
#include "common/sync/git_plumbing.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "support/test_support.hpp"

namespace orv::detail {
namespace {

using testing::git;
using testing::path_text;

constexpr std::string_view kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

class GitPlumbing : public ::testing::Test {
 protected:
  void SetUp() override {
    repo_ = home_ / "repo";
    r_ = path_text(repo_);
    git({"init", "-q", r_});
  }

  // A commit of exactly `files` (path, content) on top of `parent` (none: a root commit), made
  // through the index alone, so that any path git allows in a tree can be used.
  std::string commit(const std::vector<std::pair<std::string, std::string>>& files,
                     const std::string& parent, const std::string& message) {
    std::string entries;
    for (const auto& [path, content] : files) {
      const std::string blob =
          testing::run_command({"git", "-C", r_, "hash-object", "-w", "--stdin"}, content)
              .out.substr(0, 40);
      entries += "100644 " + blob + "\t" + path + '\0';
    }
    std::filesystem::remove(repo_ / ".git" / "index");
    EXPECT_EQ(testing::run_command({"git", "-C", r_, "update-index", "-z", "--index-info"}, entries)
                  .exit_code,
              0);
    const std::string tree = git({"-C", r_, "write-tree"});
    std::vector<std::string> args = {"-C", r_, "commit-tree", tree, "-m", message};
    if (!parent.empty()) args.insert(args.end(), {"-p", parent});
    return git(args);
  }

  static std::string describe(const std::vector<TreeChange>& changes) {
    std::string text;
    for (const auto& c : changes) {
      text += c.status;
      text += " " + c.before.mode + ":" + c.before.oid + " " + c.after.mode + ":" + c.after.oid +
              " [" + c.path + "]\n";
    }
    return text;
  }

  testing::IsolatedHome home_;
  std::filesystem::path repo_;
  std::string r_;
};

TEST_F(GitPlumbing, CommitChangesGivesEachPairWhatItsOwnDiffTreeGives) {
  // Paths that look like the answer's own lines: a record's colon, a line feed, an object id.
  const std::string odd_line = "a\nb";
  const std::string like_id = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
  const std::string root = commit({{"a.md", "one\n"}, {":colon", "c\n"}}, "", "root");
  const std::string second = commit(
      {{"a.md", "two\n"}, {":colon", "c\n"}, {odd_line, "x\n"}, {like_id, "y\n"}}, root, "second");
  const std::string same =
      commit({{"a.md", "two\n"}, {":colon", "c\n"}, {odd_line, "x\n"}, {like_id, "y\n"}}, second,
             "nothing changed");
  const std::string third = commit({{"dir/deep.md", "d\n"}}, same, "everything else gone");

  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"", root}, {root, second}, {second, same}, {root, third}, {third, second}, {same, same}};
  const Plumbing plumbing(repo_, std::chrono::seconds(30));
  auto all = plumbing.commit_changes(pairs);
  ASSERT_TRUE(all) << all.error().debug();
  ASSERT_EQ(all->size(), pairs.size());
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const std::string from = pairs[i].first.empty() ? std::string(kEmptyTree) : pairs[i].first;
    auto one = plumbing.changes(from, pairs[i].second);
    ASSERT_TRUE(one) << one.error().debug();
    EXPECT_EQ(describe((*all)[i]), describe(*one)) << "pair " << i;
  }
  EXPECT_EQ((*all)[0].size(), 2u);  // the root commit's two files, added
  EXPECT_EQ((*all)[1].size(), 3u);
  EXPECT_TRUE((*all)[2].empty());
  EXPECT_EQ((*all)[3].size(), 3u);
  EXPECT_TRUE((*all)[5].empty());
  EXPECT_TRUE(plumbing.commit_changes({})->empty());

  // A commit git does not have fails the whole answer, rather than shift the others.
  auto failed = plumbing.commit_changes({{root, second}, {root, std::string(40, 'e')}});
  EXPECT_FALSE(failed);
}

TEST_F(GitPlumbing, ObjectsSharedInACacheAreReadOnceAndOnlyUnderNamesThatCannotChange) {
  const std::string first = commit({{"a.md", "one\n"}, {"b.md", "two\n"}}, "", "first");
  git({"-C", r_, "update-ref", "refs/heads/main", first});
  const std::string blob = git({"-C", r_, "rev-parse", first + ":a.md"});
  const std::string other_blob = git({"-C", r_, "rev-parse", first + ":b.md"});

  ObjectCache cache;
  Plumbing plumbing(repo_, std::chrono::seconds(30));
  plumbing.share_objects(&cache);
  const std::vector<std::string> names = {blob, first + ":a.md", first + ":none.md", "main:a.md",
                                          std::string(40, 'e')};
  auto read = plumbing.objects(names);
  ASSERT_TRUE(read) << read.error().debug();
  ASSERT_EQ(read->size(), names.size());
  EXPECT_EQ((*read)[0], "one\n");
  EXPECT_EQ((*read)[1], "one\n");
  EXPECT_EQ((*read)[2], std::nullopt);
  EXPECT_EQ((*read)[3], "one\n");
  EXPECT_EQ((*read)[4], std::nullopt);

  // Read ahead for a later step: into the cache alone, under names that cannot change.
  ASSERT_TRUE(plumbing.prefetch({other_blob, other_blob, "main:b.md"}));

  // With the repository moved away, only what was kept can still be answered, without git.
  std::filesystem::rename(repo_, home_ / "elsewhere");
  auto again = plumbing.objects({blob, first + ":a.md", first + ":none.md", other_blob});
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ((*again)[0], "one\n");
  EXPECT_EQ((*again)[1], "one\n");
  EXPECT_EQ((*again)[2], std::nullopt);  // a commit's path that is not there never will be
  EXPECT_EQ((*again)[3], "two\n");
  // A ref's path may name other content tomorrow, and an id not there yet may arrive: asked of
  // git again, which now fails.
  EXPECT_FALSE(plumbing.objects({"main:a.md"}));
  EXPECT_FALSE(plumbing.objects({"main:b.md"}));
  EXPECT_FALSE(plumbing.objects({std::string(40, 'e')}));
}

TEST_F(GitPlumbing, WrittenBlobsAreKeptInTheCacheUnderTheirIds) {
  ObjectCache cache;
  Plumbing plumbing(repo_, std::chrono::seconds(30));
  plumbing.share_objects(&cache);
  auto written = plumbing.write_blobs({"merged\n", std::string("\0binary", 7)});
  ASSERT_TRUE(written) << written.error().debug();
  ASSERT_EQ(written->size(), 2u);
  EXPECT_EQ(git({"-C", r_, "cat-file", "blob", (*written)[0]}), "merged");

  std::filesystem::rename(repo_, home_ / "elsewhere");
  auto read = plumbing.objects(*written);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ((*read)[0], "merged\n");
  EXPECT_EQ((*read)[1], std::string("\0binary", 7));
}

}  // namespace
}  // namespace orv::detail
