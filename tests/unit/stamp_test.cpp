#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/git/stamp.hpp"
#include "orv/git.hpp"
#include "platform/fs.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fake = testing::fake;
using testing::FakeProgram;
using testing::git;
using testing::IsolatedHome;
using testing::path_text;
using testing::ScopedEnv;
using testing::TempDir;

constexpr std::string_view kWarning =
    "WARNING: git unavailable / timed out (>500ms); stamping machine+project only\n";

using testing::ScopedCurrentDir;

// A hermetic setting: own git config, a fixed machine name (no hostname run), and no
// repository discovery above the temporary directory.
class StampTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::stamp_warning_printed() = false; }

  IsolatedHome home_;
  TempDir dir_;
  ScopedEnv machine_{"COMPUTERNAME", "box-1"};
  ScopedEnv ceiling_{"GIT_CEILING_DIRECTORIES", path_text(dir_.path().parent_path())};
};

std::filesystem::path make_repo(const std::filesystem::path& repo) {
  std::filesystem::create_directories(repo);
  git({"init", "-q", "-b", "main", path_text(repo)});
  return repo;
}

void commit(const std::filesystem::path& repo, const std::string& subject) {
  git({"-C", path_text(repo), "commit", "-q", "--allow-empty", "-m", subject});
}

std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

TEST_F(StampTest, InsideARepositoryFromASubdirectoryAllFiveLinesInOrder) {
  // Built from UTF-8: on Windows a narrow literal would go through the ANSI code page.
  auto repo = make_repo(dir_.path() / platform::path_from_utf8("r\xC3\xA9po"));
  commit(repo, "first commit");
  const std::string sha = git({"-C", path_text(repo), "rev-parse", "HEAD"});
  std::filesystem::create_directories(repo / "src" / "deep");
  ScopedCurrentDir cwd(repo / "src" / "deep");

  ::testing::internal::CaptureStderr();
  StampContext context = collect_stamp_context();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ASSERT_EQ(sha.size(), 40u);
  EXPECT_EQ(sha.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(commit_trailers(context, false),
            "Machine: box-1\n"
            "Project: r\xC3\xA9po\n"
            "Branch: main\n"
            "Head-SHA: " +
                sha +
                "\n"
                "Head-Subject: first commit");
}

TEST_F(StampTest, DetachedHeadIsStampedAsBranchHead) {
  auto repo = make_repo(dir_ / "repo");
  commit(repo, "one");
  git({"-C", path_text(repo), "checkout", "-q", "--detach"});
  ScopedCurrentDir cwd(repo);
  EXPECT_EQ(collect_stamp_context().branch, "HEAD");
}

TEST_F(StampTest, OutsideARepositoryOnlyMachineAndProjectAndOneWarning) {
  std::filesystem::create_directories(dir_ / "plain-project");
  ScopedCurrentDir cwd(dir_ / "plain-project");

  ::testing::internal::CaptureStderr();
  StampContext first = collect_stamp_context();
  StampContext second = collect_stamp_context();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kWarning);

  EXPECT_EQ(commit_trailers(first, false), "Machine: box-1\nProject: plain-project");
  EXPECT_EQ(commit_trailers(second, false), "Machine: box-1\nProject: plain-project");
}

TEST_F(StampTest, RepositoryWithoutCommitsHasNoHeadLinesAndWarns) {
  auto repo = make_repo(dir_ / "fresh");
  ScopedCurrentDir cwd(repo);

  ::testing::internal::CaptureStderr();
  StampContext context = collect_stamp_context();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), kWarning);

  EXPECT_EQ(context.project, "fresh");
  EXPECT_EQ(context.head_sha, std::nullopt);
  EXPECT_EQ(context.head_subject, std::nullopt);
  const std::string block = commit_trailers(context, false);
  EXPECT_EQ(block.find("Head-"), std::string::npos) << block;
}

TEST_F(StampTest, SubjectIsCutAt72CodePointsNotBytes) {
  auto repo = make_repo(dir_ / "repo");
  ScopedCurrentDir cwd(repo);
  const std::string e_acute = "\xC3\xA9";  // two bytes, one code point
  const struct {
    std::string subject;
    std::string expected;
  } cases[] = {
      {repeat(e_acute, 72), repeat(e_acute, 72)},
      {repeat(e_acute, 73), repeat(e_acute, 72) + "\u2026"},
      {repeat(e_acute, 71) + "\xF0\x9F\x98\x80", repeat(e_acute, 71) + "\xF0\x9F\x98\x80"},
      {repeat(e_acute, 71) + "\xF0\x9F\x98\x80!", repeat(e_acute, 71) + "\xF0\x9F\x98\x80\u2026"},
  };
  for (const auto& c : cases) {
    commit(repo, c.subject);
    EXPECT_EQ(collect_stamp_context().head_subject, c.expected) << c.subject;
  }
}

TEST(TrailerValue, FirstLineWithoutTrailingWhiteSpace) {
  const struct {
    std::string_view text;
    std::string expected;
  } cases[] = {
      {"main", "main"},
      {"first line  \nsecond line", "first line"},
      {"windows\r\nnext", "windows"},
      {"wide spaces\xC2\xA0\xE3\x80\x80\t", "wide spaces"},
      {"  leading kept", "  leading kept"},
      {"", ""},
      {"\nafter a line feed", ""},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trailer_value(c.text), c.expected) << c.text;
}

TEST(CommitTrailers, LinesFollowThePresentFields) {
  StampContext full{"box \n junk", "proj\r\n", "main", "abc123", "subject  \nbody"};
  EXPECT_EQ(commit_trailers(full, false),
            "Machine: box\nProject: proj\nBranch: main\nHead-SHA: abc123\nHead-Subject: subject");
  EXPECT_EQ(commit_trailers(full, true),
            "Machine: box\nBranch: main\nHead-SHA: abc123\nHead-Subject: subject");

  StampContext partial{"box", "proj", std::nullopt, "abc123", std::nullopt};
  EXPECT_EQ(commit_trailers(partial, false), "Machine: box\nProject: proj\nHead-SHA: abc123");
  EXPECT_EQ(commit_trailers(partial, true), "Machine: box\nHead-SHA: abc123");
}

TEST(MachineName, TheSystemsHostNameIsWhatTheHostnameProgramPrints) {
  if (testing::running_under_wine()) {
    GTEST_SKIP() << "Wine's hostname.exe prints the upper-case NetBIOS name, Windows' the DNS "
                    "host name that the system gives";
  }
  ScopedEnv computer_name("COMPUTERNAME", std::nullopt);
  const auto printed = testing::run_command({"hostname"});
  if (printed.exit_code != 0) GTEST_SKIP() << "no hostname program to compare with";
  std::string expected = printed.out;
  while (!expected.empty() &&
         (expected.back() == '\n' || expected.back() == '\r' || expected.back() == ' ')) {
    expected.pop_back();
  }
  EXPECT_EQ(machine_name(), expected);
  // ... and it is asked of the system, not of the program.
  TempDir empty;
  ScopedEnv path("PATH", path_text(empty.path()));
  EXPECT_EQ(machine_name(), expected);
}

TEST(MachineName, ComputerNameThenTheSystemThenHostnameThenUnknown) {
  const struct {
    std::optional<std::string> computer_name;
    std::optional<std::string> system_name;
    std::vector<std::string> hostname;  // what the hostname program does
    std::string expected;
  } cases[] = {
      {" Box 7 ", "sys", {fake::out("other\n")}, " Box 7 "},
      // Outside ASCII: UTF-16 in the environment on Windows, UTF-8 in the stamp.
      {"Zo\xC3\xAB-\xE6\x97\xA5", "sys", {fake::out("other\n")}, "Zo\xC3\xAB-\xE6\x97\xA5"},
      {"", "sys", {fake::out("other\n")}, "sys"},
      {std::nullopt, "sys", {fake::out("other\n")}, "sys"},
      {"", std::nullopt, {fake::out("  host-a\n\n")}, "host-a"},
      {"", "", {fake::out("  host-a\r\n")}, "host-a"},
      {std::nullopt, std::nullopt, {fake::out("h\xFFst\n")}, "h\xEF\xBF\xBDst"},
      {"", std::nullopt, {fake::out("host-b\n"), fake::exit_with(1)}, "unknown"},
      {std::nullopt, std::nullopt, {fake::out(" \n")}, "unknown"},
  };
  for (const auto& c : cases) {
    ScopedEnv computer_name("COMPUTERNAME", c.computer_name);
    FakeProgram hostname("hostname", {{"", c.hostname}});
    EXPECT_EQ(detail::machine_name_given(c.system_name), c.expected) << c.expected;
  }
}

TEST(MachineName, NoSystemNameAndNoHostnameProgramGivesUnknown) {
  TempDir empty;
  ScopedEnv computer_name("COMPUTERNAME", std::nullopt);
  ScopedEnv path("PATH", path_text(empty.path()));
  EXPECT_EQ(detail::machine_name_given(std::nullopt), "unknown");
}

}  // namespace
}  // namespace orv
