#include "suggest.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orv::cli {
namespace {

TEST(EditDistance, CountsInsertionsDeletionsSubstitutionsAndSwaps) {
  const struct {
    const char* a;
    const char* b;
    std::size_t distance;
  } cases[] = {
      {"", "", 0},
      {"commit", "commit", 0},
      {"", "log", 3},
      {"log", "", 3},
      {"comit", "commit", 1},    // an insertion
      {"committ", "commit", 1},  // a deletion
      {"commot", "commit", 1},   // a substitution
      {"cmomit", "commit", 1},   // two neighbours swapped
      {"stauts", "status", 1},
      {"agnets", "agents", 1},
      {"sync", "home", 4},
      {"ab", "ba", 1},
      {"abc", "ca", 3},  // no swap across a letter in between
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(ClosestMatch, SuggestsOnlyAWordThatIsCloseEnough) {
  const std::vector<std::string> commands = {"home",   "ensure", "commit", "sync",
                                             "agents", "log",    "help"};
  const struct {
    const char* typed;
    std::optional<std::string> meant;
  } cases[] = {
      {"comit", "commit"},
      {"cmomit", "commit"},
      {"agnets", "agents"},
      {"lgo", "log"},
      {"hep", "help"},  // "home" is two edits away, "help" one
      {"sycn", "sync"},
      {"commits", "commit"},
      {"ensur", "ensure"},
      {"push", std::nullopt},  // nothing near
      {"x", std::nullopt},     // one letter is one edit from too much
      {"lo", "log"},
      {"hm", std::nullopt},      // two edits from "home", but only two letters typed
      {"commit", std::nullopt},  // not mistyped
      {"", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(closest_match(c.typed, commands), c.meant) << c.typed;
  EXPECT_EQ(closest_match("lgo", {}), std::nullopt);
  EXPECT_EQ(closest_match("x", {"xy"}), std::nullopt) << "as many edits as letters typed";
  EXPECT_EQ(closest_match("xz", {"xy"}), "xy");
  EXPECT_EQ(closest_match("stat", {"status", "start"}), "start") << "the closest, not the first";
}

}  // namespace
}  // namespace orv::cli
