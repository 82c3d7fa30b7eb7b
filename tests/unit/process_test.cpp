// The runner on every platform: streams, input, arguments, environment, the search path, time
// limits that stop a child and everything it started, and a host's death. The children are the
// test helper program (tests/support/test_helper.cpp); a few cases are POSIX by nature.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "platform/env.hpp"
#include "platform/process.hpp"
#include "support/test_support.hpp"

#ifndef _WIN32
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <tuple>

#include "platform/process_testing.hpp"
#include "support/process_support.hpp"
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

// ---- POSIX: cancellation, and the supervisor that stops a dead host's runs -----------------
//
// These start, fork and kill hosts of run_process and look for what they left running, with
// POSIX processes and signals.
#ifndef _WIN32

// The shell commands that write "<the last background child>\n<the shell>\n" into `pids`, whole
// at once (written aside, then renamed): once the file is there, both ids are in it.
std::string record_pids(const std::filesystem::path& pids) {
  return "{ echo $!; echo $$; } > '" + pids.string() + ".tmp' && mv '" + pids.string() + ".tmp' '" +
         pids.string() + "'";
}

// Both processes record_pids wrote down are gone, or go within a few seconds.
void expect_recorded_pids_gone(const std::filesystem::path& pids) {
  std::istringstream ids(read_file(pids));
  int grandchild = 0, child = 0;
  ids >> grandchild >> child;
  ASSERT_GT(grandchild, 0);
  EXPECT_TRUE(orv::testing::process_gone_soon(grandchild)) << "the grandchild";
  EXPECT_TRUE(orv::testing::process_gone_soon(child)) << "the child";
}

// ---- A host that reaps children itself -----------------------------------------------------

void reap_every_child(int) {
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  errno = saved;
}

// Hosts whose children someone else may reap: the kernel, where SIGCHLD is ignored; the host's
// own handler; or a thread of the host's that takes SIGCHLD blocked (as through signalfd) and
// waits for any child. The run's exit status must still be the program's.
enum class Reaper { kSigchldIgnored, kHandlerReapingAnyChild, kThreadWithSigchldBlocked };

class HostReapingChildren : public ::testing::TestWithParam<Reaper> {
 protected:
  void SetUp() override {
    if (GetParam() == Reaper::kThreadWithSigchldBlocked) {
      sigset_t chld;
      sigemptyset(&chld);
      sigaddset(&chld, SIGCHLD);
      ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &chld, &previous_mask_), 0);
      reaper_ = std::thread([this] {
        while (!stop_) {
          reap_every_child(0);
          std::this_thread::sleep_for(1ms);
        }
      });
      return;
    }
    struct sigaction action {};
    sigemptyset(&action.sa_mask);
    action.sa_handler = GetParam() == Reaper::kSigchldIgnored ? SIG_IGN : &reap_every_child;
    action.sa_flags = SA_RESTART;
    ASSERT_EQ(::sigaction(SIGCHLD, &action, &previous_), 0);
  }
  void TearDown() override {
    if (GetParam() == Reaper::kThreadWithSigchldBlocked) {
      stop_ = true;
      if (reaper_.joinable()) reaper_.join();
      ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
      return;
    }
    ::sigaction(SIGCHLD, &previous_, nullptr);
  }
  struct sigaction previous_ {};
  sigset_t previous_mask_{};
  std::atomic<bool> stop_{false};
  std::thread reaper_;
};

TEST_P(HostReapingChildren, ExitCodesOutputInputAndLimitsAreAsForAnyHost) {
  const struct {
    const char* script;
    int exit_code;
  } cases[] = {
      {"echo out; echo err >&2", 0},
      {"sleep 0.2; exit 3", 3},
      {"kill -TERM $$", 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    auto run = run_process(shell(c.script));
    ASSERT_TRUE(run) << run.error().error.message();
    EXPECT_EQ(run->exit_code, c.exit_code);
    EXPECT_FALSE(run->timed_out);
  }
  auto echoed = run_process(shell("echo out; echo err >&2"));
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->out, "out\n");
  EXPECT_EQ(echoed->err, "err\n");

  auto request = shell("cat");
  request.input = "given\n";
  auto fed = run_process(request);
  ASSERT_TRUE(fed) << fed.error().error.message();
  EXPECT_EQ(fed->out, "given\n");

  ProcessSpec missing;
  missing.program = "orv-no-such-program";
  auto not_started = run_process(missing);
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().kind, ProcessFailure::Kind::kSpawnFailed);

  auto hanging = shell("sleep 30");
  hanging.limit = 200ms;
  auto stopped = run_process(hanging);
  ASSERT_TRUE(stopped) << stopped.error().error.message();
  EXPECT_TRUE(stopped->timed_out);
}

// The run's leader there is a relay that holds on, and with it the group's id, until the run lets
// it go: through the grace after SIGTERM (where a program that dies of it has its status
// reported) and until the SIGKILL to the group, which reaches what ignored SIGTERM. A leader
// that died with the program would leave the group's id free to be given to another process
// before that SIGKILL, which then could not be sent.
TEST_P(HostReapingChildren, ATimedOutRunReportsTheProgramsEndAndStopsItsWholeGroup) {
  TempDir dir;
  const auto pids = dir / "pids";
  auto request = shell("(trap '' TERM; exec sleep 300) & " + record_pids(pids) + "; wait");
  request.limit = 2s;  // long enough for the shell to have written both ids on a loaded machine
  auto stopped = run_process(request);
  ASSERT_TRUE(stopped) << stopped.error().error.message();
  EXPECT_TRUE(stopped->timed_out);
  EXPECT_EQ(stopped->exit_code, 128 + SIGTERM) << "the shell's own end, as in any host";
  expect_recorded_pids_gone(pids);
}

INSTANTIATE_TEST_SUITE_P(Hosts, HostReapingChildren,
                         ::testing::Values(Reaper::kSigchldIgnored, Reaper::kHandlerReapingAnyChild,
                                           Reaper::kThreadWithSigchldBlocked),
                         [](const ::testing::TestParamInfo<Reaper>& info) {
                           switch (info.param) {
                             case Reaper::kSigchldIgnored:
                               return "SigchldIgnored";
                             case Reaper::kHandlerReapingAnyChild:
                               return "HandlerReapingAnyChild";
                             case Reaper::kThreadWithSigchldBlocked:
                               return "ThreadWithSigchldBlocked";
                           }
                           return "Unknown";
                         });

// A host that forks a worker (no exec) while a run is feeding its child's input: the worker's
// copy of our end of the input must not keep the child waiting for the end of it.
TEST(RunProcess, AWorkerForkedDuringARunDoesNotHoldItsInputOpen) {
  TempDir dir;
  const auto started = dir / "started";
  const auto forked = dir / "forked";
  // The child reads its input only once the worker is forked: the feed is in flight then.
  auto request = shell("echo started > '" + started.string() + "'; while [ ! -e '" +
                       forked.string() + "' ]; do sleep 0.01; done; cat > /dev/null; echo done");
  request.input = std::string(4 << 20, 'x');  // more than the socket holds: the feed waits
  // Less than the worker lives: a worker holding the input open makes the run time out.
  request.limit = 20s;
  std::optional<Result<ProcessOutput, ProcessFailure>> run;
  std::thread runner([&] { run = run_process(request); });
  const bool child_started = orv::testing::wait_for_file(started, 30s);
  const pid_t worker = ::fork();
  ASSERT_GE(worker, 0);
  if (worker == 0) {
    ::sleep(30);  // only async-signal-safe calls in this child
    ::_exit(0);
  }
  orv::testing::write_file(forked, "");
  runner.join();
  EXPECT_TRUE(child_started) << "the child never started";
  ::kill(worker, SIGKILL);
  ::waitpid(worker, nullptr, 0);
  ASSERT_TRUE(run && *run) << (run ? (*run).error().error.message() : "");
  EXPECT_FALSE((*run)->timed_out) << "the worker's copy of the input kept the child waiting";
  EXPECT_EQ((*run)->out, "done\n");
}

// ---- Cancellation ------------------------------------------------------------------------

void cancel_from_signal_handler(int) {
  cancel_all_runs();
}

enum class CancelFrom { kAnotherThread, kSignalHandler };

class Cancellation : public ::testing::TestWithParam<CancelFrom> {
 protected:
  void TearDown() override { reset_cancellation_for_testing(); }
};

class ResumedCancellation : public ::testing::Test {
 protected:
  void TearDown() override { resume_all_runs(); }
};

TEST_P(Cancellation, StopsTheRunInFlightWithItsGroupAndEveryLaterRunFailsWithoutStarting) {
  TempDir dir;
  const auto pids = dir / "pids";
  // The grandchild ignores SIGTERM, so only the SIGKILL after the grace ends it.
  auto request = shell("(trap '' TERM; exec sleep 300) & " + record_pids(pids) + "; wait");
  request.limit = 300s;  // far beyond the bound below: only the cancellation can end the run

  struct sigaction handler {};
  struct sigaction previous {};
  handler.sa_handler = &cancel_from_signal_handler;
  sigemptyset(&handler.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &handler, &previous), 0);
  // The signal goes to the cancelling thread itself, so the run is woken by the cancellation
  // event, not by a system call interrupted on its own thread.
  std::thread canceller([&] {
    if (!orv::testing::wait_for_file(pids, 10s)) return;
    if (GetParam() == CancelFrom::kSignalHandler) {
      ::pthread_kill(::pthread_self(), SIGUSR1);
    } else {
      cancel_all_runs();
    }
  });
  const auto start = std::chrono::steady_clock::now();
  auto run = run_process(request);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  canceller.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, ProcessFailure::Kind::kCancelled);
  EXPECT_LT(elapsed, 30s);
  expect_recorded_pids_gone(pids);

  EXPECT_TRUE(runs_cancelled());
  const auto started = dir / "started";
  auto later = run_process(shell("echo yes > '" + started.string() + "'"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().kind, ProcessFailure::Kind::kCancelled);
  EXPECT_FALSE(std::filesystem::exists(started)) << "a cancelled process starts nothing";

  // Except the clean-up that must still happen.
  auto clean_up = shell("echo yes > '" + started.string() + "'");
  clean_up.outlives_cancellation = true;
  auto cleaned = run_process(clean_up);
  ASSERT_TRUE(cleaned) << cleaned.error().error.message();
  EXPECT_EQ(cleaned->exit_code, 0);
  EXPECT_TRUE(std::filesystem::exists(started));
}

INSTANTIATE_TEST_SUITE_P(From, Cancellation,
                         ::testing::Values(CancelFrom::kAnotherThread, CancelFrom::kSignalHandler),
                         [](const ::testing::TestParamInfo<CancelFrom>& info) {
                           return info.param == CancelFrom::kAnotherThread ? "AnotherThread"
                                                                           : "ASignalHandler";
                         });

// A cancellation resumed a moment later still stops the run that was in flight (it began before
// the cancellation), and resume waits for it; the runs after the resume start, and a second
// cancellation reaches them (the wake-up was cleared and is armed again).
TEST_F(ResumedCancellation, StopsTheRunInFlightThenLaterRunsStartAndCanBeCancelledAgain) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    TempDir dir;
    const auto pids = dir / "pids";
    auto request = shell("sleep 300 & " + record_pids(pids) + "; wait");
    request.limit =
        60s;  // far beyond the bound below: a run that misses the cancellation times out
    std::atomic<bool> resumed{false};
    std::thread canceller([&] {
      if (!orv::testing::wait_for_file(pids, 10s)) return;
      std::this_thread::sleep_for(50ms);
      cancel_all_runs();
      resume_all_runs();
      resumed.store(true);
    });
    const auto start = std::chrono::steady_clock::now();
    auto run = run_process(request);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_FALSE(run) << "exit " << run->exit_code << (run->timed_out ? ", timed out" : "");
    EXPECT_EQ(run.error().kind, ProcessFailure::Kind::kCancelled);
    EXPECT_LT(elapsed, 30s);
    EXPECT_TRUE(resumed.load());
    expect_recorded_pids_gone(pids);

    EXPECT_FALSE(runs_cancelled());
    const auto started = dir / "started";
    auto later = run_process(shell("echo yes > '" + started.string() + "'"));
    ASSERT_TRUE(later) << later.error().error.message();
    EXPECT_EQ(later->exit_code, 0);
    EXPECT_TRUE(std::filesystem::exists(started));
  }
}

TEST_F(ResumedCancellation, ACancellationMadeBeforeARunStartsHoldsUntilResumed) {
  cancel_all_runs();
  cancel_all_runs();  // twice: one resume ends both
  EXPECT_TRUE(runs_cancelled());
  auto refused = run_process(shell("exit 0"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProcessFailure::Kind::kCancelled);
  resume_all_runs();
  EXPECT_FALSE(runs_cancelled());
  auto run = run_process(shell("exit 3"));
  ASSERT_TRUE(run) << run.error().error.message();
  EXPECT_EQ(run->exit_code, 3);
}

// The time a helper started with fake::term_stamp received its first SIGTERM, on the clock of
// steady_clock; nothing when none came.
std::optional<std::chrono::steady_clock::time_point> first_sigterm(const std::filesystem::path& f) {
  long long ns = 0;
  std::istringstream(read_file(f)) >> ns;
  if (ns <= 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns));
}

class Grace : public ::testing::Test {
 protected:
  void TearDown() override { reset_cancellation_for_testing(); }
};

// The grace between SIGTERM and SIGKILL is short (100 ms): git gets its chance to remove its
// lock files, and a program that ignores SIGTERM holds nobody up for long. Stopped by a
// cancellation, which comes only once the program's handler is in place: the bound measures the
// grace, not how long the program took to start.
TEST_F(Grace, SigkillFollowsAnIgnoredSigtermWithinASecond) {
  TempDir dir;
  const auto stamps = dir / "sigterm";
  auto request = helper_request({fake::term_stamp(stamps), fake::sleep(300s)});
  request.limit = 300s;
  std::thread canceller([&] {
    // Cancelled in any case, so that the run ends; without the file the test fails below.
    for (int i = 0; i < 6000 && !std::filesystem::exists(stamps); ++i)
      std::this_thread::sleep_for(10ms);
    cancel_all_runs();
  });
  auto run = run_process(request);
  const auto returned = std::chrono::steady_clock::now();
  canceller.join();
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().kind, ProcessFailure::Kind::kCancelled);
  const auto sigterm = first_sigterm(stamps);
  ASSERT_TRUE(sigterm) << "the program never saw SIGTERM: the run was stopped without it";
  EXPECT_LT(returned - *sigterm, 1s)
      << "SIGKILL came "
      << std::chrono::duration_cast<std::chrono::milliseconds>(returned - *sigterm).count()
      << " ms after SIGTERM";
}

// ---- A run never outlives its host -------------------------------------------------------
//
// process_host (process_host.cpp) runs a shell that never ends by itself and starts a child of
// its own; the tests end the host and look for every process that carries the host's marker in
// its environment: the run's processes and the supervisor.

// Generous: the supervisor acts within milliseconds, but the machine may be loaded.
constexpr auto kPatience = 10s;

struct HostRun {
  int leader = 0;
  int grandchild = 0;
  int supervisor = 0;
};

// Waits for the files process_host writes into `dir` once its run is in flight.
HostRun wait_for_run(const std::filesystem::path& dir) {
  HostRun run;
  if (!orv::testing::wait_for_file(dir / "run.pids", kPatience) ||
      !orv::testing::wait_for_file(dir / "supervisor", kPatience)) {
    ADD_FAILURE() << "the host never had its run in flight in " << dir;
    return run;
  }
  std::istringstream(read_file(dir / "run.pids")) >> run.leader >> run.grandchild;
  std::istringstream(read_file(dir / "supervisor")) >> run.supervisor;
  return run;
}

std::string session_of(int pid) {
  // "pid (comm) state ppid pgrp session ..."
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string state, parent, group, session;
  fields >> state >> parent >> group >> session;
  return session;
}

struct HostEnd {
  const char* name;
  int signal;
  bool whole_group;  // as a terminal's Ctrl-C, or `kill -TERM -<pgid>`, reach every process
};

class HostDeath
    : public ::testing::TestWithParam<std::tuple<HostEnd, const char* /* who ignores TERM */>> {};

TEST_P(HostDeath, StopsTheRunAndEverythingItStartedAndTheSupervisorExits) {
  const auto [end, who_ignores] = GetParam();
  TempDir dir;
  const std::string marker = orv::testing::fresh_marker();
  orv::testing::StartedProgram host({ORV_PROCESS_HOST_EXE, "run", who_ignores, dir.path()},
                                    {marker}, dir / "host.log");
  const HostRun run = wait_for_run(dir.path());
  ASSERT_GT(run.grandchild, 0);
  ASSERT_TRUE(orv::testing::process_alive(run.leader));
  ASSERT_TRUE(orv::testing::process_alive(run.grandchild));
  EXPECT_EQ(orv::testing::process_name(run.supervisor), "orv-supervisor");
  EXPECT_NE(session_of(run.supervisor), session_of(host.pid()))
      << "out of reach of the host's terminal";

  ::kill(end.whole_group ? -host.pid() : host.pid(), end.signal);
  const auto status = host.wait(kPatience);
  ASSERT_TRUE(status);
  EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == end.signal)
      << orv::testing::describe_wait_status(*status);

  const auto left = orv::testing::processes_left_after(marker, kPatience);
  EXPECT_TRUE(left.empty()) << orv::testing::describe_processes(left)
                            << read_file(dir / "host.log");
}

INSTANTIATE_TEST_SUITE_P(
    Ends, HostDeath,
    ::testing::Combine(::testing::Values(HostEnd{"Killed", SIGKILL, false},
                                         HostEnd{"CtrlC", SIGINT, true},
                                         HostEnd{"TerminatedWithItsGroup", SIGTERM, true}),
                       ::testing::Values("none", "leader", "grandchild")),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_IgnoringTerm_" + std::get<1>(info.param);
    });

// The supervisor's grace is as short as the runner's: a run that ignores the SIGTERM sent when
// its host died gets SIGKILL within a second of it.
TEST(Supervisor, SigkillFollowsAnIgnoredSigtermWithinASecondOfTheHostsDeath) {
  TempDir dir;
  const std::string marker = orv::testing::fresh_marker();
  orv::testing::StartedProgram host(
      {ORV_PROCESS_HOST_EXE, "run", "stamp", dir.path()},
      {marker, "ORV_TEST_HELPER=" + orv::testing::path_text(orv::testing::helper_program())},
      dir / "host.log");
  const HostRun run = wait_for_run(dir.path());
  ASSERT_GT(run.leader, 0);
  const auto stamps = dir / "sigterm";
  for (int i = 0; i < 1000 && !std::filesystem::exists(stamps); ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(std::filesystem::exists(stamps)) << read_file(dir / "host.log");

  ::kill(host.pid(), SIGKILL);
  ASSERT_TRUE(host.wait(kPatience));
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (orv::testing::process_alive(run.leader) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(2ms);
  const auto gone = std::chrono::steady_clock::now();
  ASSERT_FALSE(orv::testing::process_alive(run.leader)) << "the run outlived its host";
  const auto sigterm = first_sigterm(stamps);
  ASSERT_TRUE(sigterm) << "the run was stopped without SIGTERM";
  EXPECT_LT(gone - *sigterm, 1s)
      << "SIGKILL came "
      << std::chrono::duration_cast<std::chrono::milliseconds>(gone - *sigterm).count()
      << " ms after SIGTERM";
}

TEST(Supervisor, AForkedChildNeitherBlindsItToItsHostsDeathNorSharesIt) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer lets no thread start in the child of a multi-threaded fork, "
                  "and the host's child needs one";
#endif
  TempDir dir;
  const std::string marker = orv::testing::fresh_marker();
  orv::testing::StartedProgram host({ORV_PROCESS_HOST_EXE, "fork", "none", dir.path()}, {marker},
                                    dir / "host.log");
  const HostRun parent_run = wait_for_run(dir.path());
  const HostRun child_run = wait_for_run(dir / "child");
  ASSERT_TRUE(orv::testing::wait_for_file(dir / "child.pid", kPatience));
  int child = 0;
  std::istringstream(read_file(dir / "child.pid")) >> child;
  ASSERT_GT(child, 0);
  ASSERT_GT(parent_run.grandchild, 0);
  ASSERT_GT(child_run.grandchild, 0);
  EXPECT_NE(parent_run.supervisor, child_run.supervisor) << "the child has one of its own";

  // The forked child lives on, and must not hold the parent's supervisor back.
  ::kill(host.pid(), SIGKILL);
  ASSERT_TRUE(host.wait(kPatience));
  EXPECT_TRUE(orv::testing::process_gone_soon(parent_run.grandchild));
  EXPECT_TRUE(orv::testing::process_gone_soon(parent_run.leader));
  EXPECT_TRUE(orv::testing::process_gone_soon(parent_run.supervisor));
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(orv::testing::process_alive(child_run.leader)) << "the child's run is its own";
  EXPECT_TRUE(orv::testing::process_alive(child_run.grandchild));

  ::kill(child, SIGKILL);
  const auto left = orv::testing::processes_left_after(marker, kPatience);
  EXPECT_TRUE(left.empty()) << orv::testing::describe_processes(left);
}

TEST(Supervisor, AKilledSupervisorIsReplacedAndTheRunStaysWatched) {
  TempDir dir;
  const std::string marker = orv::testing::fresh_marker();
  orv::testing::StartedProgram host({ORV_PROCESS_HOST_EXE, "run", "none", dir.path()}, {marker},
                                    dir / "host.log");
  const HostRun run = wait_for_run(dir.path());
  ASSERT_GT(run.supervisor, 0);
  ::kill(run.supervisor, SIGKILL);

  int replacement = run.supervisor;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    std::istringstream(read_file(dir / "supervisor")) >> replacement;
    if (replacement != run.supervisor && orv::testing::process_alive(replacement)) break;
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_NE(replacement, run.supervisor) << "no new supervisor";
  EXPECT_TRUE(orv::testing::process_alive(run.leader));

  ::kill(host.pid(), SIGKILL);
  ASSERT_TRUE(host.wait(kPatience));
  const auto left = orv::testing::processes_left_after(marker, kPatience);
  EXPECT_TRUE(left.empty()) << orv::testing::describe_processes(left);
}

TEST(Supervisor, ARunWhoseHostDiedBeforeTellingItsGroupIsFoundByItsIdAndStopped) {
  // The host is killed after starting the child and before telling the supervisor its group,
  // a moment that lasts as long as the host's thread is not scheduled.
  for (const char* who_ignores : {"none", "leader", "grandchild"}) {
    SCOPED_TRACE(who_ignores);
    TempDir dir;
    const std::string marker = orv::testing::fresh_marker();
    orv::testing::StartedProgram host({ORV_PROCESS_HOST_EXE, "late", who_ignores, dir.path()},
                                      {marker}, dir / "host.log");
    const HostRun run = wait_for_run(dir.path());
    ASSERT_GT(run.grandchild, 0);
    ::kill(host.pid(), SIGKILL);
    ASSERT_TRUE(host.wait(kPatience));
    const auto left = orv::testing::processes_left_after(marker, kPatience);
    EXPECT_TRUE(left.empty()) << orv::testing::describe_processes(left);
  }
}

TEST(Supervisor, AHostThatClosesOurDescriptorsKeepsItsOwnFilesAndItsRunsWatched) {
  // A daemon closes every descriptor, and the numbers of the supervisor's socket and of the
  // cancellation event then name the host's own files: nothing of ours may reach them.
  TempDir dir;
  const std::string marker = orv::testing::fresh_marker();
  {
    orv::testing::StartedProgram host({ORV_PROCESS_HOST_EXE, "closer-cancel", "none", dir.path()},
                                      {marker}, dir / "cancel.log");
    const auto status = host.wait(kPatience);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << read_file(dir / "cancel.log");
    for (int i = 0; i < 8; ++i) {
      EXPECT_EQ(read_file(dir / ("victim-" + std::to_string(i))), "ok\n") << i;
    }
  }
  TempDir run_dir;
  orv::testing::StartedProgram host({ORV_PROCESS_HOST_EXE, "closer", "none", run_dir.path()},
                                    {marker}, run_dir / "host.log");
  const HostRun run = wait_for_run(run_dir.path());
  ASSERT_GT(run.grandchild, 0);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (read_file(run_dir / "victim-7").empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(read_file(run_dir / ("victim-" + std::to_string(i))), "ok\n") << i;
  }
  ::kill(host.pid(), SIGKILL);
  ASSERT_TRUE(host.wait(kPatience));
  const auto left = orv::testing::processes_left_after(marker, kPatience);
  EXPECT_TRUE(left.empty()) << orv::testing::describe_processes(left);
}

// ---- Hosts that adopt their orphans -------------------------------------------------------
//
// A container's runtime started as the first process of its PID namespace, and a child subreaper
// (a service manager, some runtimes), adopt the supervisor once the process that forked it has
// exited. Such a host often waits for all of its children before it ends.

enum class Adopter { kSubreaper, kFirstProcessOfItsNamespace };

constexpr char kUnshare[] = "/usr/bin/unshare";

// process_host in `mode` ("run" or "waiter") as a host of that kind.
std::vector<std::string> adopting_host(Adopter adopter, const std::string& mode,
                                       const std::filesystem::path& dir) {
  if (adopter == Adopter::kSubreaper) {
    return {ORV_PROCESS_HOST_EXE, mode == "run" ? "subreaper" : "subreaper-" + mode, "none",
            dir.string()};
  }
  return {kUnshare, "--fork", "--pid",     "--mount-proc", ORV_PROCESS_HOST_EXE,
          mode,     "none",   dir.string()};
}

// The process unshare forked (the namespace's first process), as this process sees it.
int first_child_of(int pid) {
  int child = 0;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (child == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string id = std::to_string(pid);
    std::istringstream(read_file("/proc/" + id + "/task/" + id + "/children")) >> child;
    if (child == 0) std::this_thread::sleep_for(5ms);
  }
  return child;
}

class AdoptingHost : public ::testing::TestWithParam<Adopter> {
 protected:
  void SetUp() override {
    if (GetParam() != Adopter::kFirstProcessOfItsNamespace) return;
    if (!std::filesystem::exists(kUnshare)) GTEST_SKIP() << "no " << kUnshare << " here";
    const auto tried =
        orv::testing::run_command({kUnshare, "--fork", "--pid", "--mount-proc", "true"});
    if (tried.exit_code != 0) {
      GTEST_SKIP() << "a PID namespace cannot be made here (unshare needs privileges this "
                      "test does not have): "
                   << tried.err;
    }
  }
};

TEST_P(AdoptingHost, EndsWhenItWaitsForAllItsChildren) {
  TempDir dir;
  const std::string marker = orv::testing::fresh_marker();
  orv::testing::StartedProgram host(adopting_host(GetParam(), "waiter", dir.path()), {marker},
                                    dir / "host.log");
  const auto status = host.wait(kPatience);
  ASSERT_TRUE(status) << "the host still waits for a child of its own:\n"
                      << orv::testing::describe_processes(
                             orv::testing::processes_with_entry(marker))
                      << read_file(dir / "host.log");
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << orv::testing::describe_wait_status(*status) << read_file(dir / "host.log");
  EXPECT_EQ(read_file(dir / "ended"), "ended\n");
  const auto left = orv::testing::processes_left_after(marker, kPatience);
  EXPECT_TRUE(left.empty()) << orv::testing::describe_processes(left);
}

TEST_P(AdoptingHost, ItsDeathStillStopsTheRunAndEverythingItStarted) {
  TempDir dir;
  const std::string marker = orv::testing::fresh_marker();
  orv::testing::StartedProgram host(adopting_host(GetParam(), "run", dir.path()), {marker},
                                    dir / "host.log");
  const HostRun run = wait_for_run(dir.path());
  ASSERT_GT(run.grandchild, 0);
  // In a namespace of its own the host is not the process this test started, but unshare's
  // child; it is the one killed, as a container's runtime is.
  const int victim = GetParam() == Adopter::kSubreaper ? host.pid() : first_child_of(host.pid());
  ASSERT_GT(victim, 0);
  ::kill(victim, SIGKILL);
  ASSERT_TRUE(host.wait(kPatience));
  const auto left = orv::testing::processes_left_after(marker, kPatience);
  EXPECT_TRUE(left.empty()) << orv::testing::describe_processes(left)
                            << read_file(dir / "host.log");
}

// Runs further apart than the supervisor's idle limit: each finds the last supervisor gone and
// starts another, and the host reaps the one gone (its zombie would otherwise pile up, one per
// pause, in a host that only waits for its children at its end). The last one, gone after the
// last run, is reaped by the next start, or by the host.
TEST_P(AdoptingHost, ReapsTheSupervisorsThatLeft) {
  TempDir dir;
  orv::testing::StartedProgram host(adopting_host(GetParam(), "spaced", dir.path()), {},
                                    dir / "host.log");
  const auto status = host.wait(kPatience);
  ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << read_file(dir / "host.log");
  int children = -1;
  std::istringstream(read_file(dir / "children")) >> children;
  EXPECT_GE(children, 0);
  EXPECT_LE(children, 1) << "supervisors left unreaped";
}

INSTANTIATE_TEST_SUITE_P(Hosts, AdoptingHost,
                         ::testing::Values(Adopter::kSubreaper,
                                           Adopter::kFirstProcessOfItsNamespace),
                         [](const ::testing::TestParamInfo<Adopter>& info) {
                           return info.param == Adopter::kSubreaper ? "Subreaper"
                                                                    : "FirstProcessOfItsNamespace";
                         });

// A supervisor that never says hello (stopped, hanging) holds each run up for the bounded wait
// only, and is not started again for every run: three in a row, then the runs go on without.
TEST(Supervisor, OneThatNeverSaysHelloHoldsRunsUpBrieflyAndIsNotStartedForEveryRun) {
  TempDir dir;
  const std::string marker = orv::testing::fresh_marker();
  orv::testing::StartedProgram host({ORV_PROCESS_HOST_EXE, "mute", "none", dir.path()}, {marker},
                                    dir / "host.log");
  // Generous: the host waits 2 s for each of the supervisors it starts.
  const auto status = host.wait(60s);
  const auto stopped = orv::testing::processes_with_entry(marker);
  for (int pid : stopped)
    ::kill(pid, SIGKILL);  // the supervisors it gave up on, stopped for good
  ASSERT_TRUE(status) << "a run waits for the hello without end";
  EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
      << orv::testing::describe_wait_status(*status) << read_file(dir / "host.log");
  EXPECT_EQ(read_file(dir / "ended"), "ended\n");
  EXPECT_GE(stopped.size(), 1u);
  EXPECT_LE(stopped.size(), 3u) << "a supervisor started for each of the six runs:\n"
                                << orv::testing::describe_processes(stopped);
}

std::int64_t resident_anonymous_kib(int pid) {
  std::istringstream status(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) return std::stoll(line.substr(8));
  }
  return -1;
}

TEST(Supervisor, LetsGoOfTheHostsHeapAndStillStopsTheRun) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "under a sanitizer the supervisor keeps the host's memory (its shadow memory)";
#endif
  TempDir dir;
  const std::string marker = orv::testing::fresh_marker();
  orv::testing::StartedProgram host({ORV_PROCESS_HOST_EXE, "heap", "none", dir.path()}, {marker},
                                    dir / "host.log");
  const HostRun run = wait_for_run(dir.path());
  ASSERT_GT(run.supervisor, 0);
  EXPECT_GT(resident_anonymous_kib(host.pid()), 200 * 1024) << "the host's heap is resident";
  // A copy of the host's memory would show the 256 MiB here too.
  std::int64_t supervisor_kib = -1;
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  do {
    supervisor_kib = resident_anonymous_kib(run.supervisor);
    if (supervisor_kib >= 0 && supervisor_kib < 16 * 1024) break;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_GE(supervisor_kib, 0);
  EXPECT_LT(supervisor_kib, 16 * 1024);

  ::kill(host.pid(), SIGKILL);
  ASSERT_TRUE(host.wait(kPatience));
  const auto left = orv::testing::processes_left_after(marker, kPatience);
  EXPECT_TRUE(left.empty()) << orv::testing::describe_processes(left);
}

#endif

}  // namespace
}  // namespace orv::platform
