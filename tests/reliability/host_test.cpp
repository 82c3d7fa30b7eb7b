// Agent runtimes as they really are, driven from outside (runtime_host.cpp): a prefork server
// whose workers are forked while another thread commits, and a host whose standard error is a
// pipe nobody reads any more.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace orv {
namespace {

using testing::git;
using testing::IsolatedHome;
using testing::path_text;
using testing::run_command;
using testing::TempDir;

constexpr const char* kAgent = "quill";

// The lines of `text` that begin with `prefix`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(prefix, 0) == 0) found.push_back(line);
  }
  return found;
}

// One thread commits for five seconds while another forks a worker every two milliseconds
// (thousands of forks, each at whatever point the commit has reached), and every worker lists
// the descriptors it inherited. A worker that held the agent's lock would make the next commit
// wait for its end, one that held git's input would make git wait for it past its limit (the
// commit fails "git timed out"), one that held the supervisor's socket would keep it blind to
// the host's death; workers live 600 ms, longer than git's limit.
//
// A directory the library is listing at that moment (through std::filesystem) may be inherited:
// it holds nothing anyone waits for, so it is not counted.
TEST(ForkingHost, WorkersForkedAtAnyMomentInheritNothingOfTheLibraryAndEveryCommitLands) {
  IsolatedHome home;
  const auto run = run_command({ORV_RUNTIME_HOST_EXE, "fork-storm", kAgent, "5", "600"});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  const auto summary = lines_starting(run.out, "commits ");
  ASSERT_EQ(summary.size(), 1u) << run.out << run.err;
  long commits = 0, forks = 0;
  std::string word;
  std::istringstream(summary[0]) >> word >> commits >> word >> forks;
  EXPECT_GT(commits, 0);
  EXPECT_GT(forks, 100) << "too few forks to have met the commits at many points";

  std::vector<std::string> held;
  for (const auto& line : lines_starting(run.out, "inherited ")) {
    if (line.rfind("inherited directory ", 0) != 0) held.push_back(line);
  }
  std::string listed;
  for (const auto& line : held)
    listed += line + "\n";
  EXPECT_TRUE(held.empty()) << held.size() << " of " << forks << " workers held the library's:\n"
                            << listed;
  EXPECT_TRUE(lines_starting(run.out, "failed ").empty()) << run.out;
  // Every commit is on the branch: the seed's one, then one per commit.
  const auto seed = home / "home" / "psyches" / "tracked" / "seed";
  EXPECT_EQ(git({"-C", path_text(seed), "rev-list", "--count", std::string("a-") + kAgent}),
            std::to_string(commits + 1));
}

// SIGPIPE at its default, standard error a pipe whose reader is gone (a log reader that died, a
// closed terminal multiplexer): the commit's warning (the project has no git head to stamp) is
// lost, and neither the host nor its commit with it.
TEST(HostWithStandardErrorOnAClosedPipe, LivesAndItsCommitLands) {
  IsolatedHome home;
  TempDir not_a_repository;
  const auto run = run_command(
      {ORV_RUNTIME_HOST_EXE, "closed-stderr", kAgent, path_text(not_a_repository.path())});
  ASSERT_EQ(run.exit_code, 0) << "the host died (128 + 13 is SIGPIPE): " << run.out << run.err;
  const auto committed = lines_starting(run.out, "committed ");
  ASSERT_EQ(committed.size(), 1u) << run.out;
  const auto seed = home / "home" / "psyches" / "tracked" / "seed";
  EXPECT_EQ("committed " + git({"-C", path_text(seed), "rev-parse", std::string("a-") + kAgent}),
            committed[0]);
}

}  // namespace
}  // namespace orv
