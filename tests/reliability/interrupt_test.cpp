// A host interrupted (SIGINT, as a terminal's Ctrl-C sends to the whole foreground process
// group), terminated (SIGTERM) or killed (SIGKILL) while its sync hangs on a server that accepts
// connections and never answers, at the fetch or at the push: no process of the run (git, the
// transport helper or ssh it started, the run supervisor) is left once the limit and its grace
// have passed (in practice: at once), the orv-tracked tool exits 130 or 143, the interrupted sync
// is not counted as a failure, and the next commit succeeds.
//
// The hosts are sync_host (sync_host.cpp), which links the library and does not handle the
// signals, and the orv-tracked tool, which does. Every process they start inherits a marker in
// its environment, which is how the test finds what is left.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "support/process_support.hpp"
#include "support/silent_server.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::git;

// Generous, for a loaded machine; the hang itself never ends by its own.
constexpr auto kPatience = 20s;
// The network limit sync_host is given; the tool keeps the library's 30 s.
constexpr auto kHostLimit = 20s;
constexpr auto kToolLimit = 30s;
constexpr auto kGrace = 100ms;

using testing::SilentServer;

enum class Host { kLibrary, kTool };
enum class Step { kFetch, kPush };
enum class Transport { kGit, kHttp, kSsh };

struct Case {
  Host host;
  int signal;
  bool whole_group;  // as a terminal's Ctrl-C reaches the whole foreground job
  Step step;
  Transport transport;
};

std::string case_name(const Case& c) {
  std::string name = c.host == Host::kLibrary ? "LibraryHost" : "Tool";
  name += c.signal == SIGKILL ? "Killed" : c.signal == SIGINT ? "CtrlC" : "Terminated";
  name += c.step == Step::kFetch ? "AtFetch" : "AtPush";
  name += c.transport == Transport::kGit    ? "OverGit"
          : c.transport == Transport::kHttp ? "OverHttp"
                                            : "OverSsh";
  return name;
}

void PrintTo(const Case& c, std::ostream* out) {
  *out << case_name(c);
}

// Every host, signal and step over HTTP (where git runs a helper of its own), and a few over
// git:// (git alone) and ssh (git and an ssh client).
std::vector<Case> cases() {
  std::vector<Case> all;
  for (Host host : {Host::kLibrary, Host::kTool}) {
    for (auto [signal, whole_group] :
         {std::pair{SIGKILL, false}, std::pair{SIGINT, true}, std::pair{SIGTERM, false}}) {
      for (Step step : {Step::kFetch, Step::kPush})
        all.push_back({host, signal, whole_group, step, Transport::kHttp});
    }
  }
  for (Transport transport : {Transport::kGit, Transport::kSsh}) {
    all.push_back({Host::kTool, SIGINT, true, Step::kFetch, transport});
    all.push_back({Host::kLibrary, SIGKILL, false, Step::kPush, transport});
  }
  return all;
}

bool ssh_installed() {
  return testing::run_command({"sh", "-c", "command -v ssh"}).exit_code == 0;
}

class InterruptedSync : public ::testing::TestWithParam<Case> {};

TEST_P(InterruptedSync, NothingOfTheRunIsLeftAndTheNextCommitSucceeds) {
  const Case c = GetParam();
#ifndef ORV_TRACKED_EXE
  if (c.host == Host::kTool) GTEST_SKIP() << "the orv-tracked tool is not built";
#endif
  if (c.transport == Transport::kSsh && !ssh_installed()) GTEST_SKIP() << "ssh is not installed";

  testing::IsolatedHome home;
  SilentServer server;
  ASSERT_GT(server.port(), 0);
  const std::string scheme = c.transport == Transport::kGit    ? "git"
                             : c.transport == Transport::kHttp ? "http"
                                                               : "ssh";
  const std::string silent = scheme + "://127.0.0.1:" + std::to_string(server.port()) + "/r.git";
  const fs::path healthy = home / "remote.git";
  git({"init", "-q", "--bare", healthy.string()});
  // At the push, the fetch goes to a healthy remote and only the push to the silent one.
  ASSERT_TRUE(testing::save_enabled_sync(c.step == Step::kFetch ? silent : healthy.string()));
  auto worktree = ensure_worktree("quill");
  ASSERT_TRUE(worktree) << worktree.error().debug();
  if (c.step == Step::kPush) {
    git({"-C", worktree->string(), "config", "remote.origin.pushurl", silent});
  }
  testing::write_file(*worktree / "payload.md", "payload\n");

  const std::string marker = testing::fresh_marker();
  std::vector<std::string> env{marker};
  if (c.transport == Transport::kSsh) {
    // No user or system ssh configuration, no prompt, no host key kept.
    env.push_back(
        "GIT_SSH_COMMAND=ssh -F /dev/null -o BatchMode=yes -o StrictHostKeyChecking=no "
        "-o UserKnownHostsFile=/dev/null");
  }
  std::vector<std::string> argv;
  if (c.host == Host::kLibrary) {
    argv = {ORV_SYNC_HOST_EXE, "quill", "payload.md",
            std::to_string(std::chrono::milliseconds(kHostLimit).count())};
  } else {
#ifdef ORV_TRACKED_EXE
    argv = {ORV_TRACKED_EXE, "commit", "quill", "-m", "payload", "payload.md"};
#endif
  }
  const fs::path log = home / "host.log";
  std::optional<testing::StartedProgram> started;
  for (int attempt = 1;; ++attempt) {
    started.emplace(argv, env, log);
    ASSERT_GT(started->pid(), 0);
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    std::optional<int> ended;
    while (server.accepted() == 0 && !ended && std::chrono::steady_clock::now() < deadline) {
      ended = started->wait(5ms);
    }
    if (server.accepted() > 0) break;
    // On a loaded machine the commit's local steps can overrun their 500 ms limit before the
    // sync begins; that is not what this test is about, so the host is started again.
    const bool local_time_out =
        ended && testing::read_file(log).find("timed out") != std::string::npos;
    ASSERT_TRUE(local_time_out && attempt < 3) << "the sync never reached the server\n"
                                               << testing::read_file(log);
  }
  testing::StartedProgram& host = *started;

  ::kill(c.whole_group ? -host.pid() : host.pid(), c.signal);
  const auto signalled = std::chrono::steady_clock::now();
  const auto status = host.wait(kPatience);
  ASSERT_TRUE(status) << "the host did not end\n" << testing::read_file(log);
  if (c.host == Host::kTool && c.signal != SIGKILL) {
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 128 + c.signal)
        << testing::describe_wait_status(*status) << "\n"
        << testing::read_file(log);
  } else {
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == c.signal)
        << testing::describe_wait_status(*status) << "\n"
        << testing::read_file(log);
  }

  if (c.host == Host::kTool && c.signal != SIGKILL) {
    // Said as it happened: the step the signal stopped, and no back-off (none was recorded).
    const std::string said = testing::read_file(log);
    const std::string step = c.step == Step::kFetch ? "fetch" : "push";
    EXPECT_NE(said.find("sync cancelled at the " + step), std::string::npos) << said;
    EXPECT_EQ(said.find("backing off"), std::string::npos) << said;
  }

  const auto limit = c.host == Host::kLibrary ? kHostLimit : kToolLimit;
  const auto bound = limit + kGrace + 1s;
  const auto left =
      testing::processes_left_after(marker, bound - (std::chrono::steady_clock::now() - signalled));
  EXPECT_TRUE(left.empty()) << "left after the limit, the grace and 1 s:\n"
                            << testing::describe_processes(left);
  if (left.empty()) {
    const auto gone_after = std::chrono::steady_clock::now() - signalled;
    std::printf("[ timing ] %s: nothing of the run left %lld ms after the signal\n",
                case_name(c).c_str(),
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(gone_after).count()));
  }

  // An interrupted or killed sync is not a sync failure: no count, no back-off.
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u)
      << testing::read_file(home / "home" / "settings.json");

  // With the remote gone, the next sync fails at once, and the commit stands. Gone as a path that
  // does not exist, not as the silent server's closed port: another test running beside this
  // one may bind that port for its own silent server at once, and would take this sync's
  // connection for its own host's (and signal that host before it is ready).
  server.stop();
  const std::string gone = (home / "gone.git").string();
  git({"-C", worktree->string(), "remote", "set-url", "origin", gone});
  if (c.step == Step::kPush) {
    git({"-C", worktree->string(), "config", "remote.origin.pushurl", gone});
  }
  testing::write_file(*worktree / "later.md", "later\n");
  auto later = commit_agent_payload("quill", {"later.md"}, "later", CommitOptions{});
  // A loaded machine, as above.
  for (int attempt = 1;
       !later && later.error().text().find(" timed out") != std::string::npos && attempt < 3;
       ++attempt)
    later = commit_agent_payload("quill", {"later.md"}, "later", CommitOptions{});
  ASSERT_TRUE(later) << later.error().debug();
  EXPECT_FALSE(later->sync.succeeded());
  EXPECT_EQ(git({"-C", worktree->string(), "log", "-1", "--format=%s"}), "later");
}

INSTANTIATE_TEST_SUITE_P(Hosts, InterruptedSync, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return case_name(info.param);
                         });

}  // namespace
}  // namespace orv
