/*
 * Checks how the library starts git, through run_git, which reports each failure with its kind,
 * and git_output_in, which folds failures into an empty optional. Most cases put a FakeProgram in
 * place of git, whose rules script what a run prints, how it exits or whether it hangs; the others
 * run the real git or leave none to find. The descriptor limit and the cancellation flag belong to
 * the whole process, so the tests that change them restore them before their first assertion on
 * the outcome.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>

#include "orv/git.hpp"
#include "platform/process_testing.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace orv {
namespace {

namespace fake = testing::fake;
using namespace std::chrono_literals;
using testing::FakeProgram;

// What the library sets on every git command line of this platform, first.
// (the durable settings on every run; on Windows, long paths too).
#ifdef _WIN32
const std::string kPlatformSettings =
    "[-c][core.fsync=committed][-c][core.fsyncMethod=batch][-c][core.longpaths=true]";
#else
const std::string kPlatformSettings = "[-c][core.fsync=committed][-c][core.fsyncMethod=batch]";
#endif

TEST(RunGit, VersionSucceedsWithoutTheTrailingLineFeed) {
  auto version = run_git({"--version"}, std::nullopt, 2s);
  ASSERT_TRUE(version) << version.error().debug();
  EXPECT_EQ(version->rfind("git version ", 0), 0u);
  EXPECT_NE(version->back(), '\n');
}

TEST(RunGit, NonZeroExitCarriesStandardErrorExactly) {
  // Standard output carries text too, so the comparison shows that the error holds standard error
  // alone, with its line feed kept, whereas successful output is trimmed.
  FakeProgram git(
      "git",
      {{"", {fake::err("fatal: something broke\n"), fake::out("ignored\n"), fake::exit_with(1)}}});
  auto run = run_git({"status"}, std::nullopt, 2s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), GitRunError::Kind::NonZeroExit);
  EXPECT_EQ(run.error().stderr_text(), "fatal: something broke\n");
  EXPECT_EQ(run.error().exit_code(), 1);
}

TEST(RunGit, InvalidUtf8IsReplacedInOutputAndErrors) {
  // The rule named "fail" answers runs with that argument, and the empty name answers the rest.
  // The literal is split after \xFF because a hex escape would otherwise take the following b as
  // another digit.
  FakeProgram git("git", {{"fail", {fake::err("bad \xFF\n"), fake::exit_with(2)}},
                          {"",
                           {fake::out(" a\xFF"
                                      "b \n")}}});
  auto ok = run_git({"ok"}, std::nullopt, 2s);
  ASSERT_TRUE(ok);
  // The invalid byte becomes U+FFFD (EF BF BD in UTF-8), and the blanks at both ends are trimmed.
  EXPECT_EQ(*ok,
            "a\xEF\xBF\xBD"
            "b");
  auto failed = run_git({"fail"}, std::nullopt, 2s);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().stderr_text(), "bad \xEF\xBF\xBD\n");
  EXPECT_EQ(git_output_in("/", {"ok"}, 2s), std::nullopt) << "strict decoding gives nothing";
}

#ifndef _WIN32
TEST(RunGit, OutOfDescriptorsIsASpawnFailureThatNamesItsCause) {
  ASSERT_TRUE(run_git({"--version"}, std::nullopt, 2s));  // what the first run sets up for good
  // The soft limit at the lowest free number: no new descriptor can be had.
  const int lowest = ::dup(0);
  // dup returns the lowest free number, and a new descriptor must be below the soft limit. If 0 to
  // 4 are open, lowest is 5, and a limit of 5 leaves no number to hand out.
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit tight = saved;
  tight.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  auto run = run_git({"--version"}, std::nullopt, 2s);
  // Restored before the run is judged, since a failed ASSERT returns at once and would leave later
  // tests without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), GitRunError::Kind::SpawnFailed);
  EXPECT_EQ(run.error().io_error(), std::errc::too_many_files_open) << run.error().debug();
  EXPECT_EQ(run.error().debug(), "SpawnFailed(\"Too many open files\")");
  ASSERT_TRUE(run_git({"--version"}, std::nullopt, 2s)) << "descriptors to spare again";
}
#endif

TEST(RunGit, EmptyInputIsNotTheSameAsNoInput) {
  // An empty string_view still gives git a standard input that ends at once, so it hashes zero
  // bytes into the well-known id of the empty tree.
  auto empty_tree = run_git({"hash-object", "-t", "tree", "--stdin"}, std::string_view(), 2s);
  ASSERT_TRUE(empty_tree) << empty_tree.error().debug();
  EXPECT_EQ(*empty_tree, "4b825dc642cb6eb9a060e54bf8d69288fbee4904");

  // Prints the kind of standard input, then echoes its content. With nothing to echo, the line
  // feed ends the output and is trimmed, leaving just "null" or "piped".
  FakeProgram git("git", {{"", {fake::print_stdin_kind(), fake::out("\n"), fake::cat()}}});
  EXPECT_EQ(*run_git({}, std::nullopt, 2s), "null");
  EXPECT_EQ(*run_git({}, std::string_view(), 2s), "piped");
  EXPECT_EQ(*run_git({}, std::string_view("data"), 2s), "piped\ndata");
}

TEST(RunGit, MissingGitIsASpawnFailure) {
  testing::TempDir empty;
  // PATH holds just an empty directory, so there is no git to find.
  testing::ScopedEnv path("PATH", testing::path_text(empty.path()));
  auto run = run_git({"--version"}, std::nullopt, 2s);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), GitRunError::Kind::SpawnFailed);
  EXPECT_EQ(git_output_in("/", {"--version"}, 2s), std::nullopt);
}

TEST(RunGit, AHangingGitAndItsOwnChildAreStoppedAtTheLimit) {
  testing::TempDir dir;
  auto pids = dir / "pids";
  FakeProgram git("git", {{"", fake::hang_with_grandchild(pids)}});
  auto start = std::chrono::steady_clock::now();
  // Long enough for git to have started its child on a loaded machine (see process_test).
  auto run = run_git({"push"}, std::nullopt, 2s);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), GitRunError::Kind::TimedOut);
  // The limit plus five seconds for stopping both processes.
  EXPECT_LT(elapsed, 2s + 5s);
  std::istringstream ids(testing::read_file(pids));
  long grandchild = 0, child = 0;
  ids >> grandchild >> child;
  // Stays 0 if the pid file could not be read, and 0 must not be looked up as a process.
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(testing::process_gone_soon(grandchild));
  EXPECT_TRUE(testing::process_gone_soon(child));

  EXPECT_EQ(git_output_in("/", {"log"}, 200ms), std::nullopt);
}

TEST(RunGit, AfterCancellationGitIsNeverStartedAndTheRunSaysCancelled) {
  testing::TempDir dir;
  const auto started = dir / "started";
  FakeProgram git("git", {{"", {fake::pids(started)}}});  // a git that runs leaves the file
  cancel_git_runs();
  auto run = run_git({"status"}, std::nullopt, 2s);
  auto query = git_output_in("/", {"status"}, 2s);
  // Cancellation lasts until this reset, so it comes before the assertions: one that failed
  // earlier would leave later runs cancelled.
  platform::reset_cancellation_for_testing();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind(), GitRunError::Kind::Cancelled);
  EXPECT_EQ(run.error().debug(), "Cancelled");
  EXPECT_EQ(query, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(started));

  EXPECT_TRUE(run_git({"status"}, std::nullopt, 2s)) << "runs start again after the reset";
  EXPECT_TRUE(std::filesystem::exists(started));
}

TEST(RunGit, GitRunsInTheCLocaleAndNeverPrompts) {
  FakeProgram git(
      "git",
      {{"", {fake::print_env("LC_ALL"), fake::out(" "), fake::print_env("GIT_TERMINAL_PROMPT")}}});
  // A German locale in the caller's environment must not reach git.
  testing::ScopedEnv lc("LC_ALL", "de_DE.UTF-8");
  EXPECT_EQ(*run_git({}, std::nullopt, 2s), "C 0");
  EXPECT_EQ(git_output_in("/", {}, 2s), "C 0");
}

TEST(GitOutputIn, RunsInTheDirectoryAndTrims) {
  testing::TempDir dir;
  FakeProgram git("git", {{"", {fake::out("  "), fake::print_args(), fake::out(" \n")}}});
  // Every run begins with git's durable settings, so that whatever it writes is on the disk.
  EXPECT_EQ(git_output_in(dir.path(), {"rev-parse", "HEAD"}, 2s),
            kPlatformSettings + "[-C][" + testing::path_text(dir.path()) + "][rev-parse][HEAD]");
}

TEST(RunGit, GitTakesTheLibrarysSettingsBeforeTheCallersArguments) {
  FakeProgram git("git", {{"", {fake::print_args()}}});
  EXPECT_EQ(*run_git({"-C", "w", "status"}, std::nullopt, 2s),
            kPlatformSettings + "[-C][w][status]");
}

TEST(GitOutputIn, EmptyOutputIsEmptyTextAndFailureIsNothing) {
  FakeProgram git("git", {{"fail", {fake::exit_with(1)}}});
  // No rule matches "quiet", so the fake succeeds silently: an optional holding empty text,
  // distinct from the nullopt of a failed run.
  EXPECT_EQ(git_output_in("/", {"quiet"}, 2s), std::string());
  EXPECT_EQ(git_output_in("/", {"fail"}, 2s), std::nullopt);
  EXPECT_EQ(*run_git({"-C", "/", "quiet"}, std::nullopt, 2s), "");
}

}  // namespace
}  // namespace orv
