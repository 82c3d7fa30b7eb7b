// The post-commit sync against real servers on 127.0.0.1: git daemon (git://) and git
// http-backend behind a small HTTP bridge (http://), including a missing repository, a server
// that is down and comes back, and one that asks for credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>

#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/tracked.hpp"
#include "reliability/remote_servers.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

using namespace std::chrono_literals;
using reliability::RemoteServer;
using reliability::ServerKind;
using testing::git;

// Far below the 30 s network limit: a failure that is not a timeout must be quick.
constexpr auto kQuickFailure = 5s;

// A home with an agent "quill", and a directory of bare repositories for a server to serve.
class RemoteSync : public ::testing::Test {
 protected:
  void SetUp() override {
    served_ = home_ / "served";
    std::filesystem::create_directories(served_);
    remote_ = reliability::make_served_repository(served_, "remote.git");
  }

  void enable(const std::string& url) { ASSERT_TRUE(testing::save_enabled_sync(url)); }

  // Commits a payload file for quill; the commit must succeed whatever the sync does. Gives
  // the wall time of the whole call (commit and sync).
  std::chrono::milliseconds commit(const std::string& name) {
    auto worktree = ensure_worktree("quill");
    EXPECT_TRUE(worktree) << worktree.error().debug();
    if (!worktree) return {};
    testing::write_file(*worktree / name, name + "\n");
    const auto start = std::chrono::steady_clock::now();
    auto committed = commit_agent_payload("quill", {name}, name);
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    EXPECT_TRUE(committed) << committed.error().debug();
    const std::string line =
        "[ timing ] commit " + name + ": " + std::to_string(elapsed.count()) + " ms";
    std::printf("%s\n", line.c_str());
    RecordProperty("commit_" + name + "_ms", static_cast<int>(elapsed.count()));
    return elapsed;
  }

  std::string local(const std::vector<std::string>& args) {
    std::vector<std::string> full{"-C", agent_worktree_dir("quill").string()};
    full.insert(full.end(), args.begin(), args.end());
    return git(full);
  }
  // The served repository's answer, or nothing when git fails there (no such branch).
  std::optional<std::string> served(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"git", "-C", remote_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto result = testing::run_command(argv);
    if (result.exit_code != 0) return std::nullopt;
    while (!result.out.empty() && result.out.back() == '\n')
      result.out.pop_back();
    return result.out;
  }

  void expect_no_failure_recorded() {
    const SyncSettings record = load_sync_settings();
    EXPECT_EQ(record.state, SyncState::Enabled);
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.last_failure_ts, std::nullopt);
    EXPECT_EQ(record.last_failure_reason, std::nullopt);
    EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
  }

  // One ordinary failure: counted once, with a reason beginning `reason` and a minute of
  // back-off, the state still "enabled".
  void expect_one_counted_failure(const std::string& reason) {
    const SyncSettings record = load_sync_settings();
    EXPECT_EQ(record.state, SyncState::Enabled);
    EXPECT_EQ(record.consecutive_failures, 1u);
    ASSERT_TRUE(record.last_failure_reason);
    EXPECT_EQ(record.last_failure_reason->rfind(reason, 0), 0u) << *record.last_failure_reason;
    ASSERT_TRUE(record.last_failure_ts);
    ASSERT_TRUE(record.next_retry_after_ts);
    EXPECT_EQ(*record.next_retry_after_ts, *add_seconds(*record.last_failure_ts, 60));
  }

  std::filesystem::path settings_file() const { return home_ / "home" / "settings.json"; }

  testing::IsolatedHome home_;
  // Nothing outside the test may answer a credential request.
  testing::ScopedEnv askpass_{"GIT_ASKPASS", std::nullopt};
  testing::ScopedEnv ssh_askpass_{"SSH_ASKPASS", std::nullopt};
  std::filesystem::path served_;
  std::filesystem::path remote_;
};

std::string kind_name(const ::testing::TestParamInfo<ServerKind>& info) {
  std::string name(reliability::to_string(info.param));
  for (char& c : name) {
    if (c == '-') c = '_';
  }
  return name;
}

class EveryTransport : public RemoteSync, public ::testing::WithParamInterface<ServerKind> {};

TEST_P(EveryTransport, EveryCommitReachesTheAgentBranchAndNoFailureIsRecorded) {
  if (auto missing = reliability::server_unavailable(GetParam())) GTEST_SKIP() << *missing;
  RemoteServer server(GetParam(), served_);
  ASSERT_TRUE(server.running());
  enable(server.url("remote.git"));

  // The remote has no a-quill yet: the fetch fails (unrecorded) and the push creates it.
  commit("first.md");
  EXPECT_EQ(served({"log", "--format=%s", "a-quill"}), "first.md\ninit: tracked seed")
      << server.log();
  expect_no_failure_recorded();

  // Someone else adds to the branch: the next sync must fetch it over the server and rebase
  // onto it, or the push is refused.
  const std::string other = (home_ / "other").string();
  git({"clone", "-q", "-b", "a-quill", remote_.string(), other});
  testing::write_file(home_ / "other" / "elsewhere.md", "elsewhere\n");
  git({"-C", other, "add", "elsewhere.md"});
  git({"-C", other, "commit", "-q", "-m", "elsewhere.md"});
  git({"-C", other, "push", "-q", "origin", "a-quill"});

  commit("second.md");
  EXPECT_EQ(served({"log", "--format=%s", "a-quill"}),
            "second.md\nelsewhere.md\nfirst.md\ninit: tracked seed")
      << server.log();
  EXPECT_EQ(served({"rev-parse", "a-quill"}), local({"rev-parse", "HEAD"}));
  expect_no_failure_recorded();
}

INSTANTIATE_TEST_SUITE_P(Servers, EveryTransport,
                         ::testing::Values(ServerKind::GitDaemon, ServerKind::Http), kind_name);

// A repository the server does not have. What git prints decides the outcome: git daemon and
// http-backend say nothing the library reads as "not found", so theirs is an ordinary failure;
// a server that answers like a hosting service ("Repository not found.") stops the sync.
struct MissingCase {
  ServerKind kind;
  SyncState state;
  // The reason expected to begin the record's, from the repository's URL.
  std::function<std::string(const std::string& url)> reason;
};

void PrintTo(const MissingCase& c, std::ostream* os) {
  *os << reliability::to_string(c.kind);
}

class MissingRepository : public RemoteSync, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingRepository, TheCommitStandsAndTheRecordSaysWhatTheServerSaid) {
  const MissingCase& c = GetParam();
  if (auto missing = reliability::server_unavailable(c.kind)) GTEST_SKIP() << *missing;
  RemoteServer server(c.kind, served_);
  ASSERT_TRUE(server.running());
  const std::string url = server.url("missing.git");
  enable(url);

  EXPECT_LT(commit("lost.md"), kQuickFailure);
  EXPECT_EQ(local({"log", "-1", "--format=%s"}), "lost.md");
  EXPECT_FALSE(std::filesystem::exists(served_ / "missing.git"));

  const SyncSettings record = load_sync_settings();
  const std::string expected = c.reason(url);
  if (c.state == SyncState::Failing) {
    EXPECT_EQ(record.state, SyncState::Failing);
    EXPECT_EQ(record.last_failure_reason, expected);
    EXPECT_TRUE(record.last_failure_ts);
    EXPECT_EQ(record.consecutive_failures, 0u);
    EXPECT_EQ(record.next_retry_after_ts, std::nullopt);
  } else {
    expect_one_counted_failure(expected);
  }
}

std::string missing_name(const ::testing::TestParamInfo<MissingCase>& info) {
  return kind_name({info.param.kind, info.index});
}

INSTANTIATE_TEST_SUITE_P(
    Servers, MissingRepository,
    ::testing::Values(
        MissingCase{ServerKind::GitDaemon, SyncState::Enabled,
                    [](const std::string&) {
                      return "nonzero: fatal: remote error: access denied or repository not "
                             "exported: /missing.git";
                    }},
        MissingCase{ServerKind::Http, SyncState::Enabled,
                    [](const std::string& url) {
                      return "nonzero: fatal: repository '" + url + "/' not found";
                    }},
        MissingCase{ServerKind::HttpNotFound, SyncState::Failing,
                    [](const std::string&) { return std::string("remote-404"); }}),
    missing_name);

// A server that is down, then comes back: the failure is counted at once, the back-off holds
// the next commit back, and once the back-off has passed one sync delivers every commit.
class DownThenBack : public RemoteSync, public ::testing::WithParamInterface<ServerKind> {};

TEST_P(DownThenBack, TheFailureIsCountedQuicklyAndTheNextSyncCarriesEveryCommit) {
  if (auto missing = reliability::server_unavailable(GetParam())) GTEST_SKIP() << *missing;
  std::optional<RemoteServer> server(std::in_place, GetParam(), served_);
  ASSERT_TRUE(server->running());
  const int port = server->port();
  const int pid = server->pid();
  const std::string url = server->url("remote.git");
  server.reset();
  ASSERT_TRUE(testing::process_gone_soon(pid));
  ASSERT_FALSE(reliability::accepts_connections(port));
  enable(url);

  EXPECT_LT(commit("down.md"), kQuickFailure);
  expect_one_counted_failure(GetParam() == ServerKind::GitDaemon
                                 ? "nonzero: fatal: unable to connect to 127.0.0.1"
                                 : "nonzero: fatal: unable to access '" + url + "/'");

  // Backing off: no git talks to the remote and the record is left as it is.
  const std::string backing_off = testing::read_file(settings_file());
  commit("held-back.md");
  EXPECT_EQ(testing::read_file(settings_file()), backing_off);

  server.emplace(GetParam(), served_, port);
  ASSERT_TRUE(server->running());
  if (server->port() != port) {
    // Someone took the port meanwhile: point origin at the new one.
    local({"remote", "set-url", "origin", server->url("remote.git")});
  }
  SyncSettings record = load_sync_settings();
  record.next_retry_after_ts = "2000-01-01T00:00:00Z";
  ASSERT_TRUE(save_sync_settings(record));

  commit("back.md");
  EXPECT_EQ(served({"rev-parse", "a-quill"}), local({"rev-parse", "HEAD"})) << server->log();
  EXPECT_EQ(served({"rev-list", "--count", "a-quill"}), "4");  // the seed and the three payloads
  EXPECT_EQ(served({"log", "--format=%s", "a-quill"}),
            "back.md\nheld-back.md\ndown.md\ninit: tracked seed");
  expect_no_failure_recorded();
}

INSTANTIATE_TEST_SUITE_P(Servers, DownThenBack,
                         ::testing::Values(ServerKind::GitDaemon, ServerKind::Http), kind_name);

// A server that wants credentials: with no prompt allowed git gives up at once, and it is an
// ordinary counted failure.
TEST_F(RemoteSync, ACredentialChallengeFailsAtOnceAsAnOrdinaryFailure) {
  if (auto missing = reliability::server_unavailable(ServerKind::HttpDeny)) {
    GTEST_SKIP() << *missing;
  }
  RemoteServer server(ServerKind::HttpDeny, served_);
  ASSERT_TRUE(server.running());
  enable(server.url("remote.git"));

  const auto elapsed = commit("secret.md");
  EXPECT_LT(elapsed, kQuickFailure);
  EXPECT_EQ(local({"log", "-1", "--format=%s"}), "secret.md");
  expect_one_counted_failure("nonzero: fatal: could not read Username for 'http://127.0.0.1:" +
                             std::to_string(server.port()) + "': terminal prompts disabled");
  EXPECT_EQ(served({"rev-parse", "--verify", "-q", "a-quill"}), std::nullopt);
}

// The helpers themselves: a stopped server is gone (killed and reaped) and its port closed. One
// case per kind, so that a kind that cannot run here is reported skipped, not passed.
class StoppedServer : public ::testing::TestWithParam<ServerKind> {};

TEST_P(StoppedServer, IsKilledAndReapedAndItsPortClosed) {
  const ServerKind kind = GetParam();
  if (auto missing = reliability::server_unavailable(kind)) GTEST_SKIP() << *missing;
  testing::IsolatedHome home;
  testing::ScopedEnv no_prompt("GIT_TERMINAL_PROMPT", "0");
  const auto served = home / "served";
  std::filesystem::create_directories(served);
  reliability::make_served_repository(served, "remote.git");
  int pid = -1;
  int port = -1;
  {
    RemoteServer server(kind, served);
    ASSERT_TRUE(server.running());
    pid = server.pid();
    port = server.port();
    ASSERT_TRUE(testing::process_alive(pid));
    // A request, so that the server has started whatever it starts per connection.
    testing::run_command({"git", "ls-remote", server.url("remote.git")});
  }
  EXPECT_TRUE(testing::process_gone_soon(pid));
  EXPECT_FALSE(reliability::accepts_connections(port));
}

INSTANTIATE_TEST_SUITE_P(RemoteServers, StoppedServer,
                         ::testing::Values(ServerKind::GitDaemon, ServerKind::Http,
                                           ServerKind::HttpDeny, ServerKind::HttpNotFound),
                         kind_name);

}  // namespace
}  // namespace orv
