#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <sstream>

#include "platform/process.hpp"
#include "support/test_support.hpp"

namespace orv::platform {
namespace {

using namespace std::chrono_literals;
using orv::testing::read_file;
using orv::testing::TempDir;

ProcessSpec shell(std::string script) {
  ProcessSpec request;
  request.program = "sh";
  request.args = {"-c", std::move(script)};
  return request;
}

std::size_t open_descriptor_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

TEST(RunProcess, CollectsBothStreamsAndTheExitCode) {
  auto run = run_process(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->exit_code, 3);
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_FALSE(run->timed_out);
}

TEST(RunProcess, DrainsLargeOutputOnBothStreamsWithoutDeadlock) {
  // 1 MiB on each stream, interleaved: a runner that reads one pipe at a time blocks forever.
  auto run =
      run_process(shell("head -c 1048576 /dev/zero | tr '\\0' o & "
                        "head -c 1048576 /dev/zero | tr '\\0' e >&2; wait"));
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out.size(), 1048576u);
  EXPECT_EQ(run->err.size(), 1048576u);
}

TEST(RunProcess, EmptyInputIsEndOfFileAbsentInputIsTheNullDevice) {
  auto request = shell("wc -c; test -p /dev/stdin -o -S /dev/stdin && echo channel || echo null");
  request.input = std::string();
  auto with_empty = run_process(request);
  ASSERT_TRUE(with_empty);
  EXPECT_EQ(with_empty->out, "0\nchannel\n");

  request.input.reset();
  auto without = run_process(request);
  ASSERT_TRUE(without);
  EXPECT_EQ(without->out, "0\nnull\n");
}

TEST(RunProcess, PassesLargeInputWhileCollectingOutput) {
  auto request = shell("cat");
  request.input = std::string(4 * 1024 * 1024, 'x');
  auto run = run_process(request);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, *request.input);
}

TEST(RunProcess, AChildThatExitsWithoutReadingItsInputDoesNotKillUs) {
  auto request = shell("exit 0");
  request.input = std::string(8 * 1024 * 1024, 'x');
  for (int i = 0; i < 5; ++i) {
    auto run = run_process(request);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0);
  }
}

TEST(RunProcess, ArgumentsReachTheChildUnchanged) {
  ProcessSpec request;
  request.program = "printf";
  request.args = {"[%s]", "", "a b", "-x", "\"q\"", "$HOME", "*"};
  auto run = run_process(request);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "[][a b][-x][\"q\"][$HOME][*]");
}

TEST(RunProcess, EnvironmentOverridesReplaceInheritedValues) {
  orv::testing::ScopedEnv inherited("ORV_PROCESS_TEST", "inherited");
  auto request = shell("printf '%s|%s' \"$ORV_PROCESS_TEST\" \"$ORV_PROCESS_NEW\"");
  request.env_overrides = {{"ORV_PROCESS_TEST", "override"}, {"ORV_PROCESS_NEW", "new"}};
  auto run = run_process(request);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->out, "override|new");
}

TEST(RunProcess, MissingProgramIsASpawnFailure) {
  ProcessSpec request;
  request.program = "orv-no-such-program-here";
  auto run = run_process(request);
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, ProcessFailure::Kind::kSpawnFailed);
}

TEST(RunProcess, DiscardedStreamsGoToTheNullDevice) {
  auto request = shell("echo out; echo err >&2");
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
  auto request = shell("sleep 300 & echo $! > '" + pids.string() + "'; echo $$ >> '" +
                       pids.string() + "'; echo started; wait");
  request.limit = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto run = run_process(request);
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(run);
  EXPECT_TRUE(run->timed_out);
  EXPECT_LT(elapsed, 5s);
  std::istringstream ids(read_file(pids));
  int grandchild = 0, child = 0;
  ids >> grandchild >> child;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(orv::testing::process_gone_soon(grandchild));
  EXPECT_TRUE(orv::testing::process_gone_soon(child));
}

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

TEST(RunProcess, AChildThatExitsIsNotHeldByAGrandchildKeepingThePipes) {
  // No limit: the call must still return when the child exits, though the pipes stay open.
  auto request = shell("(trap '' TERM; sleep 2) & echo done");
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
    auto request = shell("sleep 0.2");
    request.limit = limit;
    auto run = run_process(request);
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->timed_out) << limit.count();
    EXPECT_EQ(run->exit_code, 0);
  }
}

TEST(RunProcess, ManyRunsLeakNoDescriptorAndLeaveNoZombie) {
  auto before = open_descriptor_count();
  auto request = shell("echo x; echo y >&2");
  request.input = "in";
  request.limit = 10s;
  for (int i = 0; i < 200; ++i)
    ASSERT_TRUE(run_process(request));
  auto hang = shell("sleep 60");
  hang.limit = 10ms;
  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(run_process(hang));
  EXPECT_EQ(open_descriptor_count(), before);
  int status = 0;
  EXPECT_EQ(::waitpid(-1, &status, WNOHANG), -1) << "a child is left unreaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(RunProcess, ChildStartsInItsOwnSessionWithoutOurSignalMask) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &block, &old);
  // The mask is read by a program the shell execs: while a shell waits for a child it has forked,
  // its own mask is all signals, which is not what it was started with.
  auto request = shell("cat /proc/$$/stat; exec grep SigBlk /proc/self/status");
  auto run = run_process(request);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(run);
  // /proc/<pid>/stat: "pid (comm) state ppid pgrp session ..."
  std::istringstream lines(run->out);
  std::string stat_line, sigblk;
  std::getline(lines, stat_line);
  std::getline(lines, sigblk);
  std::istringstream fields(stat_line.substr(stat_line.rfind(')') + 2));
  std::string state, ppid, pgrp, session;
  fields >> state >> ppid >> pgrp >> session;
  EXPECT_EQ(session, stat_line.substr(0, stat_line.find(' '))) << "the child leads its session";
  EXPECT_EQ(sigblk, "SigBlk:\t0000000000000000");
}

}  // namespace
}  // namespace orv::platform
