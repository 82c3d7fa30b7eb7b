// The store's agents as a whole: the listing, each agent's own sync state, and the sync of the
// agents that have something to send, against a bare remote.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/sync/agent_record.hpp"
#include "orv/home.hpp"
#include "orv/settings.hpp"
#include "orv/sync.hpp"
#include "orv/tracked.hpp"
#include "platform/process_testing.hpp"
#include "support/test_support.hpp"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testing::git;

class SyncAgents : public ::testing::Test {
 protected:
  void SetUp() override { git({"init", "-q", "--bare", testing::path_text(remote_)}); }

  void enable() { ASSERT_TRUE(testing::save_enabled_sync(testing::path_text(remote_))); }
  void decline() {
    ASSERT_TRUE(
        update_sync_settings([](SyncSettings& record) { record.state = SyncState::Declined; }));
  }
  // One commit for the agent; it is synced when sync is enabled.
  void commit(const std::string& id, const std::string& message) {
    auto made = commit_agent_files(id, {{message + ".md", message + "\n"}}, message);
    ASSERT_TRUE(made) << made.error().debug();
  }
  void ensure(const std::string& id) {
    auto worktree = ensure_worktree(id);
    ASSERT_TRUE(worktree) << worktree.error().debug();
  }
  AgentSyncState state(const std::string& id) {
    auto state = agent_sync_state(id);
    EXPECT_TRUE(state) << id << ": " << state.error().debug();
    return state ? *state : AgentSyncState{};
  }
  std::string remote_subjects(const std::string& branch) {
    auto log = testing::run_command(
        {"git", "-C", testing::path_text(remote_), "log", "--format=%s", branch});
    return log.exit_code == 0 ? log.out : std::string();
  }
  static std::vector<std::string> agents_of(const std::vector<AgentSyncOutcome>& outcomes) {
    std::vector<std::string> agents;
    for (const auto& outcome : outcomes)
      agents.push_back(outcome.agent);
    return agents;
  }

  testing::IsolatedHome home_;
  fs::path remote_ = home_ / "remote.git";
};

TEST_F(SyncAgents, UnpushedCountsTheAgentsOwnCommitsUntilASyncSendsThem) {
  ensure("quill");
  EXPECT_EQ(state("quill").unpushed, 0u) << "the seed commit is no agent's";
  commit("quill", "first");
  commit("quill", "second");
  EXPECT_EQ(state("quill").unpushed, 2u) << "never pushed: every commit of its own";

  enable();
  auto synced = sync_agent_branch("quill");
  ASSERT_TRUE(synced) << synced.error().debug();
  ASSERT_TRUE(synced->succeeded());
  EXPECT_EQ(state("quill").unpushed, 0u);

  decline();
  commit("quill", "third");
  EXPECT_EQ(state("quill").unpushed, 1u) << "the one the remote-tracking branch lacks";
  EXPECT_EQ(remote_subjects("a-quill"), "second\nfirst\ninit: tracked seed\n");
}

TEST_F(SyncAgents, AFailureOnTheAgentsRecordShowsInItsState) {
  ensure("quill");
  const AgentSyncState clean = state("quill");
  EXPECT_EQ(clean.agent, "quill");
  EXPECT_EQ(clean.consecutive_failures, 0u);
  EXPECT_EQ(clean.last_failure_ts, std::nullopt);
  EXPECT_EQ(clean.last_failure_reason, std::nullopt);
  EXPECT_EQ(clean.next_retry_after_ts, std::nullopt);

  ASSERT_TRUE(detail::record_agent_failure("quill", "nonzero: refused by a hook"));
  ASSERT_TRUE(detail::record_agent_failure("quill", "nonzero: refused again"));
  const AgentSyncState failed = state("quill");
  EXPECT_EQ(failed.consecutive_failures, 2u);
  EXPECT_EQ(failed.last_failure_reason, "nonzero: refused again");
  ASSERT_TRUE(failed.last_failure_ts && failed.next_retry_after_ts);
  EXPECT_EQ(*failed.next_retry_after_ts, add_seconds(*failed.last_failure_ts, 300))
      << "the second step of the back-off";
  EXPECT_EQ(agent_sync_state("wren").error().kind(), TrackedError::Kind::WorktreeFailed);
  EXPECT_EQ(agent_sync_state("qu ill").error().kind(), TrackedError::Kind::InvalidId);
}

TEST_F(SyncAgents, ADamagedOrMissingRecordReadsAsNoFailure) {
  ensure("quill");
  const fs::path record = detail::agent_sync_record_path("quill");
  const struct {
    const char* what;
    std::optional<std::string> content;  // nothing: a directory in the record's place
  } cases[] = {
      {"empty", ""},
      {"not JSON", "{\"consecutive_failures\": 3"},
      {"not an object", "[3]"},
      {"a count that is no count", R"({"consecutive_failures": "3"})"},
      {"a negative count", R"({"consecutive_failures": -3})"},
      {"a time that is no text", R"({"consecutive_failures": 3, "next_retry_after_ts": 7})"},
      {"a directory", std::nullopt},
  };
  enable();
  for (const auto& c : cases) {
    fs::remove_all(record);
    if (c.content) {
      testing::write_file(record, *c.content);
    } else {
      fs::create_directories(record);
    }
    const AgentSyncState read = state("quill");
    EXPECT_EQ(read.consecutive_failures, 0u) << c.what;
    EXPECT_EQ(read.last_failure_reason, std::nullopt) << c.what;
    EXPECT_EQ(read.next_retry_after_ts, std::nullopt) << c.what;
    auto synced = sync_pending_agents();
    ASSERT_TRUE(synced) << c.what << ": " << synced.error().debug();
    EXPECT_EQ(agents_of(*synced), std::vector<std::string>{}) << c.what << ": nothing pending";
  }
  fs::remove_all(record);
  EXPECT_EQ(state("quill").consecutive_failures, 0u) << "missing";
}

TEST_F(SyncAgents, SyncPendingAgentsSyncsOnlyTheAgentsWithSomethingToSend) {
  ensure("idle");
  enable();
  commit("synced", "sent at once");
  decline();
  commit("waiting", "made while sync was off");
  commit("also-waiting", "made while sync was off");
  ensure("refused");
  ASSERT_TRUE(detail::record_agent_failure("refused", "nonzero: refused by a hook"));
  enable();

  // The agents' own back-offs are the core's to honour; gone past here, every sync runs.
  auto synced = sync_pending_agents(SyncOptions{.ignore_backoff = true});
  ASSERT_TRUE(synced) << synced.error().debug();
  EXPECT_EQ(agents_of(*synced), (std::vector<std::string>{"also-waiting", "refused", "waiting"}))
      << "each agent with commits to send or a failure on its record, once, in id order";
  for (const auto& outcome : *synced) {
    ASSERT_TRUE(outcome.report) << outcome.agent << ": " << outcome.report.error().debug();
    EXPECT_TRUE(outcome.report->succeeded()) << outcome.agent;
  }
  EXPECT_EQ(remote_subjects("a-waiting"), "made while sync was off\ninit: tracked seed\n");
  EXPECT_EQ(remote_subjects("a-also-waiting"), "made while sync was off\ninit: tracked seed\n");
  EXPECT_EQ(remote_subjects("a-idle"), "") << "nothing to send, so never synced";
  for (const char* sent : {"synced", "waiting", "also-waiting"}) {
    EXPECT_EQ(state(sent).unpushed, 0u) << sent;
  }

  // What was sent is no longer pending; the agents with nothing are still left alone.
  auto again = sync_pending_agents();
  ASSERT_TRUE(again) << again.error().debug();
  for (const auto& agent : agents_of(*again)) {
    EXPECT_EQ(agent, "refused") << "only a failure the record may still hold";
  }
}

TEST_F(SyncAgents, APendingAgentIsPickedWhateverTheGateThenSays) {
  ensure("quill");
  ASSERT_TRUE(detail::record_agent_failure("quill", "nonzero: refused by a hook"));
  // Sync off: the agent is still listed, with the gate that stopped it.
  auto listed = sync_pending_agents();
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(agents_of(*listed), std::vector<std::string>{"quill"});
  ASSERT_TRUE(listed->front().report);
  EXPECT_EQ(listed->front().report->gate, SyncGate::NotEnabled);
  EXPECT_EQ(remote_subjects("a-quill"), "");
}

// A host stopping (Ctrl-C, as cancel_git_runs): every later git run would fail at once, so the
// agents after the cancelled sync are not tried, and not listed.
TEST_F(SyncAgents, ACancelledSyncIsTheLastOneTried) {
  commit("lark", "made while sync was off");
  commit("wren", "made while sync was off");
  enable();
  cancel_git_runs();
  auto synced = sync_pending_agents();
  platform::reset_cancellation_for_testing();
  ASSERT_TRUE(synced) << synced.error().debug();
  ASSERT_EQ(agents_of(*synced), std::vector<std::string>{"lark"});
  const auto& report = synced->front().report;
  ASSERT_TRUE(report) << report.error().debug();
  ASSERT_TRUE(report->fetch.error);
  EXPECT_EQ(report->fetch.error->kind(), GitRunError::Kind::Cancelled);
  EXPECT_EQ(remote_subjects("a-lark"), "");
  EXPECT_EQ(remote_subjects("a-wren"), "");
}

TEST_F(SyncAgents, AgentIdsListsOnlyTheAgentsWorktrees) {
  auto none = agent_ids();
  ASSERT_TRUE(none) << none.error().debug();
  EXPECT_EQ(*none, std::vector<std::string>{}) << "no store yet";
  auto nothing_pending = sync_pending_agents();
  ASSERT_TRUE(nothing_pending) << nothing_pending.error().debug();
  EXPECT_TRUE(nothing_pending->empty());

  commit("wren", "first");  // leaves the agent's lock file beside its worktree
  ensure("quill");
  ASSERT_TRUE(detail::record_agent_failure("quill", "nonzero: refused"));
  const fs::path agents = tracked_dir() / "agents";
  testing::write_file(agents / "stray", "");
  fs::create_directories(agents / "empty");
  fs::create_directories(agents / "not valid");
  testing::write_file(agents / "not valid" / ".git", "gitdir: nowhere\n");
  auto ids = agent_ids();
  ASSERT_TRUE(ids) << ids.error().debug();
  EXPECT_EQ(*ids, (std::vector<std::string>{"quill", "wren"}))
      << "not the locks, the sync records or what is no agent's worktree";
  EXPECT_TRUE(agent_has_worktree("quill"));
  EXPECT_FALSE(agent_has_worktree("empty"));
  EXPECT_FALSE(agent_has_worktree("stray"));
}

}  // namespace
}  // namespace orv
