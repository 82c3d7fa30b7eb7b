// The runner on every platform: streams, input, arguments, environment, the search path, time
// limits that stop a child and everything it started, and a host's death. The children are the
// test helper program (tests/support/test_helper.cpp); a few cases are POSIX by nature.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#endif

namespace orv::platform {
namespace {

namespace fake = orv::testing::fake;
using namespace std::chrono_literals;
using orv::testing::helper_request;
using orv::testing::read_file;
using orv::testing::TempDir;

#ifndef _WIN32
ProcessSpec shell(std::string script) {
  ProcessSpec request;
  request.program = "sh";
  request.args = {"-c", std::move(script)};
  return request;
}
#endif

// The two ids a child with a grandchild wrote (fake::pids): grandchild first, then the child.
std::pair<long, long> read_pids(const std::filesystem::path& file) {
  long grandchild = 0, child = 0;
  std::istringstream(read_file(file)) >> grandchild >> child;
  return {grandchild, child};
}

TEST(RunProcess, CollectsBothStreamsAndTheExitCode) {
  auto run = run_process(helper_request({fake::out("out"), fake::err("err"), fake::exit_with(3)}));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_FALSE(run->timed_out);
}

TEST(RunProcess, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
  // 1 MiB on each stream, interleaved: a runner that reads one pipe at a time blocks forever.
  auto run = run_process(helper_request({fake::spew(1048576)}));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, std::string(1048576, 'o'));
  EXPECT_EQ(run->err, std::string(1048576, 'e'));
}

TEST(RunProcess, EmptyInputIsEndOfFileAbsentInputIsTheNullDevice) {
  auto request = helper_request({fake::count_stdin(), fake::out(" "), fake::print_stdin_kind()});
  request.input = std::string();
  auto with_empty = run_process(request);
  ASSERT_TRUE(with_empty);
  EXPECT_EQ(with_empty->out, "0 piped");

  request.input.reset();
  auto without = run_process(request);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->out, "0 null");
}

TEST(RunProcess, PassesLargeInputWhileCollectingOutput) {
  auto request = helper_request({fake::cat()});
  request.input = std::string(4 * 1024 * 1024, 'x');
  auto run = run_process(request);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, *request.input);
}

TEST(RunProcess, AChildThatExitsWithoutReadingItsInputDoesNotKillUs) {
  auto request = helper_request({fake::exit_with(0)});
  request.input = std::string(8 * 1024 * 1024, 'x');
  for (int i = 0; i < 5; ++i) {
    auto run = run_process(request);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0);
  }
}

TEST(RunProcess, ArgumentsReachTheChildUnchanged) {
  // What a shell or the Windows command-line parser would change: white space, quotes,
  // backslashes before quotes and at the end, line breaks, variables, globs, non-ASCII text.
  const std::vector<std::string> args = {"",
                                         "a b",
                                         "-x",
                                         "\"q\"",
                                         "$HOME",
                                         "%PATH%",
                                         "*",
                                         "a\\\"b",
                                         "trailing\\",
                                         "\\\\server\\",
                                         "tab\there",
                                         "line\nbreak",
                                         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                                         "\" \\\" \\"};
  auto run = run_process(helper_request({fake::print_args()}, args));
  ASSERT_TRUE(run);
  std::string expected;
  for (const auto& arg : args)
    expected += "[" + arg + "]";
  EXPECT_EQ(run->out, expected);
}

TEST(RunProcess, EnvironmentOverridesReplaceInheritedValues) {
  orv::testing::ScopedEnv inherited("ORV_PROCESS_TEST", "inherited");
  orv::testing::ScopedEnv kept("ORV_PROCESS_KEPT", "caf\xC3\xA9");
  auto request = helper_request({fake::print_env("ORV_PROCESS_TEST"), fake::out("|"),
                                 fake::print_env("ORV_PROCESS_NEW"), fake::out("|"),
                                 fake::print_env("ORV_PROCESS_KEPT")});
  request.env_overrides = {{"ORV_PROCESS_TEST", "override"}, {"ORV_PROCESS_NEW", "n\xC3\xBC"}};
  auto run = run_process(request);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "override|n\xC3\xBC|caf\xC3\xA9");
  EXPECT_EQ(get_env("ORV_PROCESS_TEST").value_or(""), "inherited") << "ours is unchanged";
}

TEST(RunProcess, MissingProgramIsASpawnFailure) {
  ProcessSpec request;
  request.program = "orv-no-such-program-here";
  auto run = run_process(request);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, ProcessFailure::Kind::kSpawnFailed);
}

TEST(RunProcess, DiscardedStreamsGoToTheNullDevice) {
  auto request = helper_request({fake::out("out\n"), fake::err("err\n")});
  request.out = Capture::kDiscard;
  request.err = Capture::kDiscard;
  auto run = run_process(request);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, "");
}

TEST(RunProcess, TimeoutStopsTheChildAndEverythingItStarted) {
  TempDir dir;
  auto pids = dir / "pids";
  // The child starts a grandchild that inherits the pipes and would keep them open forever.
  auto request = helper_request(fake::hang_with_grandchild(pids));
  // Long enough for the child to have started its grandchild on a loaded machine: under Wine a
  // process takes a fifth of a second to start, and more under load.
  request.limit = 2s;
  auto start = std::chrono::steady_clock::now();
  auto run = run_process(request);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_LT(elapsed, 2s + 5s);
  EXPECT_EQ(run->out, "started\n") << "what the child wrote before the limit is kept";
  auto [grandchild, child] = read_pids(pids);
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(orv::testing::process_gone_soon(grandchild));
  EXPECT_TRUE(orv::testing::process_gone_soon(child));
}

#ifndef _WIN32
// SIGTERM first, then SIGKILL: POSIX only (Windows ends a job at once).
TEST(RunProcess, DescendantsThatIgnoreSigtermDoNotOutliveATimedOutRun) {
  TempDir dir;
  auto pids = dir / "pids";
  // The child dies on SIGTERM; its own child ignores it and would live on.
  auto request = shell("(trap '' TERM; exec sleep 300) & echo $! > '" + pids.string() + "'; wait");
  request.limit = 100ms;
  auto run = run_process(request);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  int grandchild = 0;
  std::istringstream(read_file(pids)) >> grandchild;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(orv::testing::process_gone_soon(grandchild));
}

TEST(RunProcess, TimeoutEscalatesToSigkillWhenSigtermIsIgnored) {
  auto request = shell("trap '' TERM; while :; do sleep 0.05; done");
  request.limit = 100ms;
  auto start = std::chrono::steady_clock::now();
  auto run = run_process(request);
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_EQ(run->exit_code, 128 + SIGKILL);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}
#endif

TEST(RunProcess, AChildThatExitsIsNotHeldByAGrandchildKeepingThePipes) {
  // No limit: the call must still return when the child exits, though the pipes stay open.
  auto request = helper_request({fake::grandchild(2s), fake::out("done\n")});
  auto start = std::chrono::steady_clock::now();
  auto run = run_process(request);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "done\n");
  EXPECT_FALSE(run->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

TEST(RunProcess, AChildWithinItsLimitIsNotReportedAsTimedOut) {
  // The largest limit must not overflow the deadline into the past.
  for (auto limit : {std::chrono::nanoseconds(5s), std::chrono::nanoseconds::max()}) {
    auto request = helper_request({fake::sleep(200ms)});
    request.limit = limit;
    auto run = run_process(request);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->timed_out) << limit.count();
    EXPECT_EQ(run->exit_code, 0);
  }
}

TEST(RunProcess, ManyRunsLeakNoDescriptorAndLeaveNoZombie) {
  auto request = helper_request({fake::out("x\n"), fake::err("y\n")});
  request.input = "in";
  request.limit = 10s;
  ASSERT_TRUE(run_process(request));  // whatever the first run sets up once for good
  const auto before = orv::testing::open_handle_count();
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(run_process(request));
  auto hang = helper_request({fake::sleep(60s)});
  hang.limit = 10ms;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(run_process(hang));
  EXPECT_EQ(orv::testing::open_handle_count(), before);
#ifndef _WIN32
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child is left unreaped";
  EXPECT_EQ(errno, ECHILD);
#endif
}

TEST(RunProcess, TheSearchPathIsUsedAndTheCurrentDirectoryIsNot) {
  // A program planted in the current directory (a repository could hold a git.exe) is never
  // run by its bare name; the one on PATH is.
  TempDir planted, elsewhere;
  const std::string name = "orv-search-probe";
  const std::string suffix = orv::testing::path_text(orv::testing::helper_program().extension());
  std::filesystem::copy_file(orv::testing::helper_program(), planted / (name + suffix));
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(planted.path());
  {
    orv::testing::ScopedEnv path("PATH", orv::testing::path_text(elsewhere.path()));
    ProcessSpec request;
    request.program = name;
    auto run = run_process(request);
    EXPECT_FALSE(run) << "ran the program in the current directory";
    if (!run) {
      EXPECT_EQ(run.error().kind, ProcessFailure::Kind::kSpawnFailed);
    }
  }
  {
    orv::testing::FakeProgram on_path(name, {{"", {fake::out("from PATH")}}});
    ProcessSpec request;
    request.program = name;
    auto run = run_process(request);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->out, "from PATH");
  }
  std::filesystem::current_path(previous);
}

// The id a process wrote into `marker`, once it has; 0 when it never does.
long wait_for_id(const std::filesystem::path& marker) {
  for (int i = 0; i < 3000; ++i) {
    long id = 0;
    std::istringstream(read_file(marker)) >> id;
    if (id > 0) return id;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(RunProcess, AHostsDeathStopsTheGitItWasRunningAndItsChildren) {
#ifndef _WIN32
  GTEST_SKIP() << "POSIX git runs in a session of its own and outlives its host until the "
                  "supervisor of issue 16 stops it";
#endif
  TempDir dir;
  const auto pids = dir / "pids";
  const auto host_marker = dir / "host";
  orv::testing::FakeProgram git("git", {{"", fake::hang_with_grandchild(pids)}});
  // The host waits for git for five minutes; the test's own run of the host returns when the
  // host dies.
  std::optional<Result<ProcessOutput, ProcessFailure>> host_run;
  std::thread host([&] {
    host_run = run_process(orv::testing::library_host_request(
        {"run-git", orv::testing::path_text(host_marker), "300000", "fetch"}));
  });
  const long host_id = wait_for_id(host_marker);
  const long grandchild = wait_for_id(pids);  // written after the grandchild started
  auto [unused, child] = read_pids(pids);
  (void)unused;
  EXPECT_GT(grandchild, 0) << "git did not start its child";
  EXPECT_TRUE(orv::testing::process_alive(child));
  EXPECT_TRUE(orv::testing::process_alive(grandchild));

  if (host_id > 0) orv::testing::kill_process(host_id);
  host.join();  // at once when the host is dead, in five minutes when it never started git
  ASSERT_GT(host_id, 0) << "the host did not start";
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(host_run && *host_run);
  EXPECT_NE((*host_run)->exit_code, 0);
  EXPECT_TRUE(orv::testing::process_gone_soon(child)) << "git outlived its host";
  EXPECT_TRUE(orv::testing::process_gone_soon(grandchild)) << "git's child outlived the host";
}

#ifndef _WIN32
TEST(RunProcess, ChildStartsInItsOwnSessionWithoutOurSignalMask) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // The shell replaces itself with cat, which so reads the child's own state. (Read from a
  // process the shell forks, the shell's mask can be seen blocked: dash blocks every signal
  // around its vfork until the new process has started.)
  auto request = shell("exec cat /proc/self/stat /proc/self/status");
  auto run = run_process(request);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(run);
  // /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..."
  std::istringstream lines(run->out);
  std::string stat_line, sigblk;
  std::getline(lines, stat_line);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("SigBlk:")) sigblk = line;
  }
  std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, stat_line.substr(0, stat_line.find(' '))) << "the child leads its session";
  EXPECT_EQ(sigblk, "SigBlk:\t0000000000000000");
}
#endif

}  // namespace
}  // namespace orv::platform
