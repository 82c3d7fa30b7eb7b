/*
 * Checks how the home directory is chosen, how it and the directories below it are created, and
 * how a path is written for git. The choice runs against a made-up environment and a platform
 * given as an argument, so Windows and POSIX rules are both tested on one host. The creation tests
 * instead set the real ORV_HOME to a place in a temporary directory and look at what appears on
 * disk. Failures there must come as a FatalError whose text starts with the message for that
 * directory.
 */
#include <gtest/gtest.h>

#include <map>

#include "common/home_resolution.hpp"
#include "orv/home.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

using detail::choose_home;
using detail::HomePlatform;
using platform::EnvError;

// A fake environment: a value, or "\xFF" standing for a value that is not valid text.
detail::EnvLookup fake_env(std::map<std::string, std::string> vars) {
  // Captures the map by value, because the lambda outlives the parameter it was built from.
  return [vars](std::string_view name) -> Result<std::string, EnvError> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return unexpected(EnvError::kNotPresent);
    if (it->second == "\xFF") return unexpected(EnvError::kNotUnicode);
    // An empty value is returned as a value, not as an error, so choose_home itself must decide
    // what empty means: an empty ORV_HOME is passed over, while an empty USERPROFILE still gives
    // the relative "AppData/Local/orv".
    return it->second;
  };
}

// One row of the table: an environment and the outcome it must give. `what` labels the row in
// failure output.
struct HomeCase {
  const char* what;
  HomePlatform platform;
  std::map<std::string, std::string> env;
  std::string expected_path;     // empty when a fatal message is expected
  std::string expected_message;  // the creation-failure message, or the fatal message
};

TEST(ChooseHome, FollowsThePlatformOrder) {
  const HomeCase cases[] = {
      {"ORV_HOME wins",
       HomePlatform::kWindows,
       {{"ORV_HOME", "D:/h"}, {"LOCALAPPDATA", "C:/L"}},
       "D:/h",
       "Failed to create ORV_HOME directory"},
      {"ORV_HOME used unchanged",
       HomePlatform::kPosix,
       {{"ORV_HOME", " rel/x "}},
       " rel/x ",
       "Failed to create ORV_HOME directory"},
      {"empty ORV_HOME falls through",
       HomePlatform::kWindows,
       {{"ORV_HOME", ""}, {"LOCALAPPDATA", "C:/L"}},
       "C:/L/orv",
       "Failed to create orv home directory"},
      {"invalid ORV_HOME falls through",
       HomePlatform::kWindows,
       {{"ORV_HOME", "\xFF"}, {"LOCALAPPDATA", "C:/L"}},
       "C:/L/orv",
       "Failed to create orv home directory"},
      {"empty LOCALAPPDATA uses USERPROFILE",
       HomePlatform::kWindows,
       {{"LOCALAPPDATA", ""}, {"USERPROFILE", "C:/U"}},
       "C:/U/AppData/Local/orv",
       "Failed to create orv home directory"},
      {"empty USERPROFILE is relative",
       HomePlatform::kWindows,
       {{"USERPROFILE", ""}},
       "AppData/Local/orv",
       "Failed to create orv home directory"},
      {"nothing on Windows",
       HomePlatform::kWindows,
       {{"HOME", "/h"}},
       "",
       "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable not found"},
      {"invalid USERPROFILE",
       HomePlatform::kWindows,
       {{"USERPROFILE", "\xFF"}},
       "",
       "LOCALAPPDATA or USERPROFILE must be set on Windows: environment variable was not valid "
       "unicode"},
      {"XDG_DATA_HOME",
       HomePlatform::kPosix,
       {{"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}},
       "/x/orv",
       "Failed to create orv home directory"},
      {"relative XDG_DATA_HOME is ignored",
       HomePlatform::kPosix,
       {{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}},
       "/h/.local/share/orv",
       "Failed to create orv home directory"},
      // POSIX rules on every host: a drive letter is not absolute, "/x" is.
      {"XDG_DATA_HOME with a drive is relative on POSIX",
       HomePlatform::kPosix,
       {{"XDG_DATA_HOME", "C:/x"}, {"HOME", "/h"}},
       "/h/.local/share/orv",
       "Failed to create orv home directory"},
      {"Windows reads no XDG_DATA_HOME",
       HomePlatform::kWindows,
       {{"XDG_DATA_HOME", "/x"}, {"LOCALAPPDATA", "C:/L"}},
       "C:/L/orv",
       "Failed to create orv home directory"},
      {"HOME",
       HomePlatform::kPosix,
       {{"HOME", "/h"}, {"LOCALAPPDATA", "/l"}},
       "/h/.local/share/orv",
       "Failed to create orv home directory"},
      {"nothing on POSIX",
       HomePlatform::kPosix,
       {{"USERPROFILE", "/u"}},
       "",
       "ORV_HOME, XDG_DATA_HOME or HOME must be set: environment variable not found"},
      {"empty HOME",
       HomePlatform::kPosix,
       {{"HOME", ""}},
       "",
       "ORV_HOME, XDG_DATA_HOME or HOME must be set: environment variable is empty"},
  };
  for (const auto& c : cases) {
    auto choice = choose_home(fake_env(c.env), c.platform);
    if (c.expected_path.empty()) {
      ASSERT_FALSE(choice) << c.what;
      EXPECT_EQ(choice.error(), c.expected_message) << c.what;
    } else {
      // Stops the test before `choice->` could be used on an error. The streamed `choice.error()`
      // is evaluated only when the assertion fails, so it is not called on a good result.
      ASSERT_TRUE(choice) << c.what << ": " << choice.error();
      // Compared in generic form because joining on a Windows host puts in a backslash: "C:/L" and
      // "orv" become "C:/L\orv", which reads "C:/L/orv" here.
      EXPECT_EQ(choice->path.generic_string(), c.expected_path) << c.what;
      EXPECT_EQ(choice->create_failure, c.expected_message) << c.what;
    }
  }
}

TEST(HomeDir, CreatesAMissingNestedHomeAndLeavesAnExistingOneAlone) {
  testing::TempDir dir;
  // Neither "a" nor "b" exists yet, so the missing parents have to be created along with the home.
  auto nested = dir / "a" / "b" / "home";
  testing::ScopedEnv env("ORV_HOME", testing::path_text(nested));
  EXPECT_EQ(home_dir(), nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));

  auto file_home = dir / "file";
  testing::write_file(file_home, "x");
  testing::ScopedEnv env2("ORV_HOME", testing::path_text(file_home));
  // Also shows that ORV_HOME is read afresh on each call: a result kept from the first call would
  // still be `nested`.
  EXPECT_EQ(home_dir(), file_home) << "an existing path is returned as it is, even a file";
}

TEST(HomeDir, FixedDirectoriesAreCreatedOnDemandButNotTheAgentsFolders) {
  testing::TempDir dir;
  testing::ScopedEnv env("ORV_HOME", testing::path_text(dir.path()));
  EXPECT_EQ(tracked_dir(), dir / "psyches" / "tracked");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "psyches" / "tracked"));
  EXPECT_EQ(agent_info_path("quill"), dir / "owlery" / "quill" / "info.json");
  EXPECT_TRUE(std::filesystem::is_directory(dir / "owlery"));
  // Asking for the path of info.json makes "owlery" but not the agent's own folder, so the
  // existence of that folder is not changed by a mere question.
  EXPECT_FALSE(std::filesystem::exists(dir / "owlery" / "quill"));
  EXPECT_EQ(agent_worktree_dir("quill"), dir / "psyches" / "tracked" / "agents" / "quill");
  EXPECT_FALSE(std::filesystem::exists(dir / "psyches" / "tracked" / "agents"));
  EXPECT_EQ(project_worktree_dir("p"), dir / "psyches" / "tracked" / "projects" / "p");
}

TEST(HomeDir, UncreatableDirectoriesAreFatalWithTheirMessages) {
  testing::TempDir dir;
  auto blocker = dir / "blocker";
  testing::write_file(blocker, "x");
  {
    // The parent of this home is a regular file, so creating it fails on every platform, whatever
    // rights the test runs with.
    testing::ScopedEnv env("ORV_HOME", testing::path_text(blocker / "home"));
    try {
      home_dir();
      FAIL() << "expected FatalError";
    } catch (const FatalError& e) {
      // `rfind` with position 0 can match only at the start, which makes this a prefix test. What
      // follows the colon is left unchecked.
      EXPECT_EQ(std::string(e.what()).rfind("Failed to create ORV_HOME directory: ", 0), 0u)
          << e.what();
    }
  }
  // A home that is a file: the fixed directories below it cannot be created.
  testing::ScopedEnv env("ORV_HOME", testing::path_text(blocker));
  EXPECT_THROW(
      {
        try {
          // home_dir accepts an existing file as the home, so the error arises one level down and
          // carries the owlery message instead of the ORV_HOME one.
          owlery_dir();
        } catch (const FatalError& e) {
          EXPECT_EQ(std::string(e.what()).rfind("Failed to create owlery directory: ", 0), 0u);
          // Thrown on so that EXPECT_THROW sees it; swallowed here, it would be reported as no
          // exception at all.
          throw;
        }
      },
      FatalError);
  EXPECT_THROW(
      {
        try {
          tracked_dir();
        } catch (const FatalError& e) {
          EXPECT_EQ(std::string(e.what()).rfind("Failed to create psyche directory: ", 0), 0u);
          throw;
        }
      },
      FatalError);
}

TEST(GitPathString, ForwardSlashesAndNoExtendedLengthPrefix) {
  // The first input is \\?\C:\a\b once unescaped: the prefix goes and the backslashes turn, giving
  // "C:/a/b". The table runs on every host, so this holds on POSIX too, where a backslash is an
  // ordinary character in a name. The leading double slash of a share must survive.
  const std::pair<std::string, std::string> cases[] = {
      {"\\\\?\\C:\\a\\b", "C:/a/b"},
      {"C:\\a\\b", "C:/a/b"},
      {"//server/share", "//server/share"},
      {"/tmp/x y", "/tmp/x y"},
      {"/tmp/caf\xC3\xA9", "/tmp/caf\xC3\xA9"},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(git_path_string(platform::path_from_utf8(input)), expected) << input;
  }
}

TEST(GitPathString, APathThatIsNotTextIsWrittenWithReplacementCharacters) {
#ifdef _WIN32
  // Windows names are UTF-16 and may hold an unpaired surrogate.
  const std::filesystem::path path(std::wstring(L"C:\\tmp\\a") + wchar_t(0xD800));
  // 0xD800 is the first half of a surrogate pair with no second half after it. It becomes one
  // U+FFFD, which is EF BF BD in UTF-8, and the rest of the path is kept.
  EXPECT_EQ(git_path_string(path), "C:/tmp/a\xEF\xBF\xBD");
#else
  // POSIX names are bytes.
  EXPECT_EQ(git_path_string(std::filesystem::path("/tmp/\xFF")), "/tmp/\xEF\xBF\xBD");
#endif
}

}  // namespace
}  // namespace orv
