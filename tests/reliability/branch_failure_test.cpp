// Failures that belong to one agent's branch hold back that agent alone; failures of the remote
// hold back the whole store once; a push that loses a race to another host is tried again at once
// and is no failure at all. Several agents sync at the same time throughout.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/agent_record.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/fs.hpp"
#include "reliability/driver_process.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::git;

constexpr int kAgents = 4;
const std::string kFaulty = "agent-03";

std::string agent(int n) {
  return "agent-0" + std::to_string(n);
}

class BranchFailures : public ::testing::Test {
 public:
  void SetUp() override {
    remote_ = home_ / "remote.git";
    git({"init", "-q", "--bare", testing::path_text(remote_)});
    ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(remote_)));
    for (int n = 0; n < kAgents; ++n)
      commit(agent(n), "first");
  }

  // Every agent commits at once, one thread each; the reports by agent.
  std::vector<SyncReport> commit_all(const std::string& message) {
    std::vector<SyncReport> reports(kAgents);
    std::vector<std::thread> threads;
    for (int n = 0; n < kAgents; ++n) {
      threads.emplace_back([&, n] { reports[n] = commit(agent(n), message); });
    }
    for (auto& t : threads)
      t.join();
    return reports;
  }

  SyncReport commit(const std::string& id, const std::string& message,
                    const std::string& bytes = "") {
    auto made = commit_agent_files(id, {{"notes.md", message + "\n" + bytes}}, message);
    EXPECT_TRUE(made) << id << ": " << made.error().debug();
    return made ? made->sync : SyncReport{};
  }

  std::string remote_subject(const std::string& id) {
    return testing::run_command(
               {"git", "-C", testing::path_text(remote_), "log", "-1", "--format=%s", "a-" + id})
        .out;
  }

  void install_hook(const std::string& name, const std::string& body) {
    const fs::path hook = remote_ / "hooks" / name;
    testing::write_file(hook, "#!/bin/sh\n" + body);
    testing::make_executable_for_git(hook);
  }

  testing::IsolatedHome home_;
  fs::path remote_;
};

struct BranchFault {
  const char* name;
  std::function<void(BranchFailures&)> install;
  std::function<void(BranchFailures&)> remove;
  const char* reason;        // a part of the recorded reason
  bool big_payload = false;  // the faulty agent commits 300 kB that do not compress
};

const std::string kRejectFaulty = "while read old new ref; do [ \"$ref\" = refs/heads/a-" +
                                  kFaulty + " ] && { echo 'branch a-" + kFaulty +
                                  " is closed' >&2; exit 1; }; done; exit 0\n";

TEST_F(BranchFailures, AFaultOfOneBranchHoldsBackThatAgentAlone) {
  const BranchFault faults[] = {
      {"a hook that rejects the branch",
       [](BranchFailures& t) { t.install_hook("pre-receive", kRejectFaulty); },
       [](BranchFailures& t) { fs::remove(t.remote_ / "hooks" / "pre-receive"); },
       "pre-receive hook declined"},
      {"a protected ref",
       [](BranchFailures& t) {
         t.install_hook("update", "[ \"$1\" = refs/heads/a-" + kFaulty +
                                      " ] && { echo protected >&2; exit 1; }; exit 0\n");
       },
       [](BranchFailures& t) { fs::remove(t.remote_ / "hooks" / "update"); }, "hook declined"},
      {"a size rule the branch's payload breaks",
       [](BranchFailures& t) {
         git({"-C", testing::path_text(t.remote_), "config", "receive.maxInputSize", "200000"});
       },
       [](BranchFailures& t) {
         git({"-C", testing::path_text(t.remote_), "config", "--unset", "receive.maxInputSize"});
       },
       "unpacker error", true},
  };
  int round = 0;
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    const std::string message = "round " + std::to_string(++round);
    fault.install(*this);
    std::vector<std::thread> threads;
    std::vector<SyncReport> reports(kAgents);
    for (int n = 0; n < kAgents; ++n) {
      threads.emplace_back([&, n] {
        // Random bytes do not compress: the size rule sees the faulty payload whole.
        std::string bytes;
        if (agent(n) == kFaulty && fault.big_payload) {
          std::mt19937_64 random(round);
          for (std::size_t i = 0; i < 300000; ++i)
            bytes += static_cast<char>(random() & 0xff);
        }
        reports[n] = commit(agent(n), message, bytes);
      });
    }
    for (auto& t : threads)
      t.join();

    for (int n = 0; n < kAgents; ++n) {
      const std::string id = agent(n);
      const auto own = detail::load_agent_sync_record(id);
      if (id == kFaulty) {
        EXPECT_FALSE(reports[n].succeeded());
        EXPECT_EQ(reports[n].failure_scope, FailureScope::Branch);
        EXPECT_EQ(own.consecutive_failures, 1u);
        ASSERT_TRUE(own.last_failure_reason);
        EXPECT_NE(own.last_failure_reason->find(fault.reason), std::string::npos)
            << *own.last_failure_reason;
        EXPECT_EQ(own.last_failure_reason->find("hint:"), std::string::npos);
      } else {
        EXPECT_TRUE(reports[n].succeeded()) << id << ": " << reports[n].failure_reason;
        EXPECT_EQ(own.consecutive_failures, 0u) << id;
        EXPECT_EQ(remote_subject(id), message + "\n") << id;
      }
    }
    const SyncSettings store = load_sync_settings();
    EXPECT_EQ(store.consecutive_failures, 0u) << store.last_failure_reason.value_or("");
    EXPECT_EQ(store.next_retry_after_ts, std::nullopt);

    // The faulty agent is backing off; the others go on syncing.
    const SyncReport held = commit(kFaulty, message + " again");
    EXPECT_EQ(held.gate, SyncGate::AgentBackingOff);
    EXPECT_TRUE(held.retry_after);
    EXPECT_TRUE(commit(agent(0), message + " again").succeeded());

    // Mended, the faulty agent's next sync clears its record.
    fault.remove(*this);
    auto synced = sync_agent_branch(kFaulty, SyncOptions{.ignore_backoff = true});
    ASSERT_TRUE(synced) << synced.error().debug();
    EXPECT_TRUE(synced->succeeded()) << synced->failure_reason;
    EXPECT_EQ(detail::load_agent_sync_record(kFaulty).consecutive_failures, 0u);
    EXPECT_EQ(remote_subject(kFaulty), message + " again\n");
  }
}

TEST_F(BranchFailures, ARemoteThatIsDownBacksOffTheWholeStoreOnce) {
  fs::rename(remote_, home_ / "away.git");
  const SyncReport first = commit(agent(0), "while down");
  EXPECT_EQ(first.failure_scope, FailureScope::Remote);
  SyncSettings store = load_sync_settings();
  EXPECT_EQ(store.consecutive_failures, 1u);
  ASSERT_TRUE(store.next_retry_after_ts);
  // Every other agent is held by the same back-off, and no record of an agent's holds it.
  for (int n = 1; n < kAgents; ++n) {
    const SyncReport report = commit(agent(n), "while down");
    EXPECT_EQ(report.gate, SyncGate::BackingOff) << agent(n);
    EXPECT_EQ(report.retry_after, store.next_retry_after_ts);
  }
  EXPECT_EQ(load_sync_settings().consecutive_failures, 1u) << "one outage, one failure";
  for (int n = 0; n < kAgents; ++n) {
    EXPECT_EQ(detail::load_agent_sync_record(agent(n)).consecutive_failures, 0u);
  }
  fs::rename(home_ / "away.git", remote_);
  for (int n = 0; n < kAgents; ++n) {
    auto synced = sync_agent_branch(agent(n), SyncOptions{.ignore_backoff = true});
    ASSERT_TRUE(synced);
    EXPECT_TRUE(synced->succeeded()) << synced->failure_reason;
    EXPECT_EQ(remote_subject(agent(n)), "while down\n");
  }
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
}

// Another host pushes the agent's branch between this sync's fetch and its push: the push is
// refused, and the sync fetches, replays and pushes again at once.
TEST_F(BranchFailures, APushThatLostARaceIsTriedAgainAndIsNoFailure) {
  const fs::path other = home_ / "other";
  const std::string o = testing::path_text(other);
  git({"clone", "-q", "-b", "a-" + agent(0), testing::path_text(remote_), o});
  testing::write_file(other / "theirs.md", "theirs\n");
  git({"-C", o, "add", "theirs.md"});
  git({"-C", o, "commit", "-q", "-m", "pushed meanwhile"});
  // The first push of the sync finds the other host's commit pushed just before it.
  const fs::path raced = home_ / "raced";
  testing::FakeProgram racer(
      "git", {{"push",
               {testing::fake::once(raced),
                testing::fake::command(platform::path_from_utf8(testing::real_git()),
                                       {"-C", o, "push", "-q", "origin", "HEAD"}),
                testing::fake::run_real_git()}},
              {"", {testing::fake::run_real_git()}}});
  const SyncReport report = commit(agent(0), "mine");
  EXPECT_TRUE(fs::exists(raced));
  EXPECT_TRUE(report.succeeded()) << report.failure_reason;
  EXPECT_EQ(report.lost_races, 1);
  EXPECT_EQ(report.failure_scope, FailureScope::None);
  EXPECT_EQ(git({"-C", testing::path_text(remote_), "log", "-2", "--format=%s", "a-" + agent(0)}),
            "mine\npushed meanwhile");
  EXPECT_EQ(load_sync_settings().consecutive_failures, 0u);
  EXPECT_EQ(detail::load_agent_sync_record(agent(0)).consecutive_failures, 0u);
}

// Two homes (two machines of one agent) commit for it at the same time against one remote: every
// commit of both reaches the remote, and neither records a failure.
TEST_F(BranchFailures, TwoHomesOfOneAgentCommittingAtOnceBothPush) {
  const fs::path second = home_ / "second-home";
  {
    testing::ScopedEnv other_home("ORV_HOME", testing::path_text(second));
    ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(remote_)));
    ASSERT_TRUE(ensure_worktree(agent(0)));
  }
  // Under Wine every git run goes through the git bridge, many times slower than natively.
  const int kCommits = testing::running_under_wine() ? 4 : 8;
  auto first_driver =
      reliability::start_driver({agent(0), std::to_string(kCommits), "one"}, home_.path(), "one");
  reliability::DriverProcess second_driver;
  {
    testing::ScopedEnv other_home("ORV_HOME", testing::path_text(second));
    second_driver =
        reliability::start_driver({agent(0), std::to_string(kCommits), "two"}, home_.path(), "two");
  }
  EXPECT_EQ(reliability::describe_status(reliability::reap(first_driver)), "exit 0")
      << testing::read_file(first_driver.out);
  EXPECT_EQ(reliability::describe_status(reliability::reap(second_driver)), "exit 0")
      << testing::read_file(second_driver.out);
  const std::string log =
      git({"-C", testing::path_text(remote_), "log", "--format=%s", "a-" + agent(0)});
  for (const char* host : {"one", "two"}) {
    for (int n = 0; n < kCommits; ++n) {
      const std::string message = std::string(host) + " " + std::to_string(n);
      EXPECT_NE(log.find(message + "\n"), std::string::npos) << message << " not pushed:\n" << log;
    }
  }
  for (const fs::path& home : {home_ / "home", second}) {
    testing::ScopedEnv at("ORV_HOME", testing::path_text(home));
    EXPECT_EQ(load_sync_settings().consecutive_failures, 0u) << home;
    EXPECT_EQ(detail::load_agent_sync_record(agent(0)).consecutive_failures, 0u)
        << home << ": "
        << detail::load_agent_sync_record(agent(0)).last_failure_reason.value_or("");
  }
}

}  // namespace
}  // namespace orv
