/*
 * Checks text helpers for merging synced files, without running git: settling diff3 conflicts,
 * choosing a marker length, spotting binary data, and telling which paths the attributes keep
 * whole. The first two depend on each other: settle_conflicts is told the marker length and takes
 * a longer run as text, so marker_size_for has to pick a length that no input line already starts
 * with.
 */
#include "common/sync/merge_text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace orv::detail {
namespace {

// Conflicts as `git merge-file -p --diff3 --marker-size=7` prints them (remote, base, agent).
TEST(SettleConflicts, InsertionsKeepBothSidesTheRemotesFirstAndChangesTakeTheAgents) {
  // An empty base section means both sides inserted, so both are kept. A base with lines means a
  // change, and the agent's section stands alone, even when it is empty. Text whose sections
  // cannot be told apart, such as a marker glued to the end of r, gives nullopt.
  const struct {
    const char* name;
    std::string merged;
    std::optional<std::string> settled;
  } cases[] = {
      {"no conflict", "a\nb\n", "a\nb\n"},
      {"both inserted", "a\n<<<<<<< remote\nr1\nr2\n||||||| base\n=======\nm1\n>>>>>>> agent\nz\n",
       "a\nr1\nr2\nm1\nz\n"},
      {"both changed", "<<<<<<< remote\nR\n||||||| base\nB\n=======\nM\n>>>>>>> agent\n", "M\n"},
      {"the agent deleted what the remote changed",
       "<<<<<<< remote\nR\n||||||| base\nB\n=======\n>>>>>>> agent\n", ""},
      {"a remote line without its line feed",
       "<<<<<<< remote\nr||||||| base\n=======\nm\n>>>>>>> agent\n", std::nullopt},
      {"two conflicts",
       "<<<<<<< remote\nr\n||||||| base\n=======\nm\n>>>>>>> agent\nmid\n"
       "<<<<<<< remote\nR\n||||||| base\nB\n=======\nM\n>>>>>>> agent\n",
       "r\nm\nmid\nM\n"},
      {"not the diff3 form", "<<<<<<< remote\nr\n=======\nm\n>>>>>>> agent\n", std::nullopt},
      {"an unterminated conflict", "<<<<<<< remote\nr\n||||||| base\n", std::nullopt},
      {"a longer run is text", "<<<<<<<< not a marker\n", "<<<<<<<< not a marker\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(settle_conflicts(c.merged, 7), c.settled) << c.name;
  }
}

// The answer is one more than the longest run that starts a line, and at least 7: ten give 11,
// thirteen give 14, two equals signs change nothing.
TEST(MarkerSize, OutgrowsEveryMarkerLikeLineOfTheInputs) {
  EXPECT_EQ(marker_size_for("a\n", "b\n", ""), 7);
  EXPECT_EQ(marker_size_for("<<<<<<<<<< x\n", "", ""), 11);
  EXPECT_EQ(marker_size_for("", "text\n|||||||||||||\n", "==\n"), 14);
  EXPECT_EQ(marker_size_for("a <<<<<<<<<<<<<<<\n", "", ""), 7) << "only at a line's start";
}

TEST(LooksBinary, ANulByteInTheFirst8000Bytes) {
  EXPECT_FALSE(looks_binary("plain text\n"));
  // The length is passed because a bare literal would end at its NUL.
  EXPECT_TRUE(looks_binary(std::string("a\0b", 3)));
  // The NUL sits at offset 8000, the first byte past the range.
  EXPECT_FALSE(looks_binary(std::string(8000, 'a') + std::string(1, '\0')));
}

TEST(AttributesKeepWhole, TheAgentsMarksByPatternAndDirectory) {
  const std::map<std::string, std::string> files = {
      {"", "*.bin binary\n# *.md -merge\n/top.txt merge=ours\ndocs/*.csv -text\n*.log diff\n"},
      {"notes", "today.md -diff\n**/deep.md -merge\n"},
      {"cls", "[ab]?.dat binary\n[!x]*.raw binary\n\\*.star binary\n[a-c]-[x-].c -text\n"},
  };
  const struct {
    const char* path;
    bool whole;
  } cases[] = {
      {"a.bin", true},
      {"dir/a.bin", true},
      {"a.md", false},
      {"top.txt", true},
      {"sub/top.txt", false},
      {"docs/a.csv", true},
      {"docs/sub/a.csv", false},
      {"x.log", false},
      {"notes/today.md", true},
      {"today.md", false},
      {"notes/a/b/deep.md", true},
      {"other/deep.md", false},
      {"cls/a1.dat", true},
      {"cls/c1.dat", false},
      {"cls/ab.dat", true},
      {"cls/y.raw", true},
      {"cls/x.raw", false},
      {"cls/*.star", true},
      {"cls/a.star", false},
      {"cls/b-x.c", true},
      {"cls/b--.c", true},
      {"cls/d-x.c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(attributes_keep_whole(c.path, files), c.whole) << c.path;
  }
}

// Patterns come from files a remote can write: stars that could split a name in many ways cost
// no more than the pattern's length times the name's (trying each split in turn never ends).
TEST(AttributesKeepWhole, APatternOfManyStarsAnswersAtOnce) {
  std::string stars = "**/";
  for (int i = 0; i < 40; ++i)
    stars += "*?";
  // Forty pairs of star and question mark need at least 40 bytes: 300 match the -text line, while
  // the -merge line fails on its final x.
  const std::map<std::string, std::string> files = {
      {"", stars + "x -merge\n" + stars + " -text\n"}};
  EXPECT_FALSE(attributes_keep_whole("h/" + std::string(300, 'a'), {{"", stars + "x -merge\n"}}));
  EXPECT_TRUE(attributes_keep_whole("h/" + std::string(300, 'a'), files));
  EXPECT_FALSE(attributes_keep_whole("h/" + std::string(30, 'a'), files)) << "fewer than 40 bytes";
}

}  // namespace
}  // namespace orv::detail
