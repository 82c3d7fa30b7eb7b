#include "format.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "orv/settings.hpp"

namespace orv::cli {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;

std::chrono::sys_seconds at(std::string_view timestamp) {
  return *parse_timestamp(timestamp);
}

TEST(RelativeTime, NamesTheTwoLargestUnitsAndDropsAZeroSecond) {
  const struct {
    std::chrono::seconds from_now;
    const char* text;
  } cases[] = {
      {0s, "just now"},
      {1s, "in 1s"},
      {-1s, "1s ago"},
      {59s, "in 59s"},
      {60s, "in 1m"},
      {252s, "in 4m 12s"},
      {-3h, "3h ago"},
      {-(3h + 1s), "3h ago"},  // seconds are two units below hours
      {3h + 5min, "in 3h 5m"},
      {-(24h + 59min + 59s), "1d ago"},
      {48h + 4h + 30min, "in 2d 4h"},
      {std::chrono::seconds(std::numeric_limits<std::int64_t>::min()), "106751991167300d 15h ago"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(relative_time(c.from_now), c.text) << c.from_now.count();
}

TEST(TimestampWithRelative, AddsTheRelativeTimeToATimestampOnly) {
  const auto now = at("2024-05-01T10:00:00Z");
  EXPECT_EQ(timestamp_with_relative("2024-05-01T10:04:12Z", now),
            "2024-05-01T10:04:12Z (in 4m 12s)");
  EXPECT_EQ(timestamp_with_relative("2024-05-01T07:00:00Z", now), "2024-05-01T07:00:00Z (3h ago)");
  EXPECT_EQ(timestamp_with_relative("2024-05-01T10:00:00Z", now),
            "2024-05-01T10:00:00Z (just now)");
  EXPECT_EQ(timestamp_with_relative("tomorrow", now), "tomorrow");
  EXPECT_EQ(timestamp_with_relative("2024-05-01 10:00:00", now), "2024-05-01 10:00:00");
}

TEST(RedactUrlPassword, HidesOnlyAPasswordInTheAuthority) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"https://user:s3cret@example.invalid/r.git", "https://user:***@example.invalid/r.git"},
      {"https://x-access-token:ghp_abc@host", "https://x-access-token:***@host"},
      {"ssh://git:pw@host:2222/r.git", "ssh://git:***@host:2222/r.git"},
      {"https://user:p@ss@host/r.git", "https://user:***@host/r.git"},
      {"https://:pw@host/r.git", "https://:***@host/r.git"},
      {"git+ssh://u:pw@host/r", "git+ssh://u:***@host/r"},
      {"https://user:pw@host?ref=a@b", "https://user:***@host?ref=a@b"},
      // Nothing to hide.
      {"https://user@host/r.git", "https://user@host/r.git"},
      {"ssh://git@host:2222/r.git", "ssh://git@host:2222/r.git"},
      {"https://user:@host/r.git", "https://user:@host/r.git"},
      {"https://host/a:b@c", "https://host/a:b@c"},
      {"git@host:owner/r.git", "git@host:owner/r.git"},
      {"/srv/git/r.git", "/srv/git/r.git"},
      {"not a url://u:p@h", "not a url://u:p@h"},
      {"", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(redact_url_password(c.url), c.shown) << c.url;
}

TEST(Printable, ReplacesControlCharactersButKeepsLinesAndText) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text", "plain text"},
      {"two\nlines", "two\nlines"},
      {"tab\there", "tab here"},
      {"\x1b[31mred\x1b[0m", "?[31mred?[0m"},
      {"cr\rbell\adel\x7f", "cr?bell?del?"},
      {"nul\0end"s, "nul?end"},
      {"csi \xC2\x9B"
       "2J",
       "csi ?2J"},
      {"caf\xC3\xA9 \xC2\xA0nbsp \xF0\x9F\x98\x80", "caf\xC3\xA9 \xC2\xA0nbsp \xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(printable(c.text), c.shown) << c.text;
}

TEST(Shorten, CutsAtCodePointsAndMarksTheCut) {
  const struct {
    const char* text;
    std::size_t width;
    const char* shown;
  } cases[] = {
      {"notes", 5, "notes"},
      {"notes!", 5, "note\u2026"},
      {"caf\xC3\xA9s and more", 5, "caf\xC3\xA9\u2026"},
      {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80", 2, "\xF0\x9F\x98\x80\u2026"},
      {"ab", 0, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shorten(c.text, c.width), c.shown) << c.text;
    EXPECT_LE(display_width(shorten(c.text, c.width)), c.width) << c.text;
  }
}

TEST(AlignedFields, StartsEveryValueLineInOneColumn) {
  EXPECT_EQ(aligned_fields({{"state", "enabled"},
                            {"consecutive_failures", "2"},
                            {"reason", "fatal: first\n\nsecond"},
                            {"empty", ""}}),
            "state:                enabled\n"
            "consecutive_failures: 2\n"
            "reason:               fatal: first\n"
            "\n"
            "                      second\n"
            "empty:\n");
}

TEST(AlignedColumns, PadsByCodePointsAndLeavesNoTrailingSpace) {
  EXPECT_EQ(aligned_columns({{"quill", "a-quill", "caf\xC3\xA9", "1 unpushed"},
                             {"wren-2", "a-wren-2", "init", "never pushed"},
                             {"x", "short row"},
                             {"y", "", "no subject", ""}}),
            "quill   a-quill   caf\xC3\xA9  1 unpushed\n"
            "wren-2  a-wren-2  init  never pushed\n"
            "x       short row\n"
            "y                 no subject\n");
  EXPECT_EQ(aligned_columns({}), "");
}

TEST(StatusText, ShowsEveryFieldForPeople) {
  SyncSettings record;
  record.state = SyncState::Enabled;
  record.remote_url = "https://agent:s3cret@example.invalid/memory.git";
  record.acked_ts = "";
  record.remind_after_ts = "soon";
  record.consecutive_failures = 2;
  record.recovered_aborts = 1;
  record.last_failure_ts = "2024-05-01T07:00:00Z";
  record.last_failure_reason = "nonzero: fatal: unable to access\n\x1b[2Jhint: retry";
  record.next_retry_after_ts = "2024-05-01T10:04:12Z";
  EXPECT_EQ(status_text(record, record.remote_url, at("2024-05-01T10:00:00Z")),
            "state:                enabled\n"
            "remote_url:           https://agent:***@example.invalid/memory.git\n"
            "last_prompted_ts:     -\n"
            "remind_after_ts:      soon\n"
            "acked_ts:             \"\"\n"
            "consecutive_failures: 2\n"
            "recovered_aborts:     1\n"
            "last_failure_ts:      2024-05-01T07:00:00Z (3h ago)\n"
            "last_failure_reason:  nonzero: fatal: unable to access\n"
            "                      ?[2Jhint: retry\n"
            "next_retry_after_ts:  2024-05-01T10:04:12Z (in 4m 12s)\n"
            "origin_url:           https://agent:***@example.invalid/memory.git\n");
}

// The origin's line: the URL every worktree pushes to, marked only when it is not the stored one.
TEST(StatusText, MarksAnOriginThatDiffersFromTheRemoteUrl) {
  const auto now = at("2024-05-01T10:00:00Z");
  const auto origin_line = [now](const SyncSettings& record,
                                 const std::optional<std::string>& origin) {
    const std::string text = status_text(record, origin, now);
    return text.substr(text.rfind("origin_url:"));
  };
  SyncSettings record;
  record.remote_url = "/new.git";
  EXPECT_EQ(origin_line(record, "/new.git"), "origin_url:           /new.git\n");
  EXPECT_EQ(origin_line(record, std::nullopt), "origin_url:           -\n");
  EXPECT_EQ(origin_line(record, "https://u:pw@old.invalid/r\x1b.git"),
            "origin_url:           https://u:***@old.invalid/r?.git (differs from remote_url: "
            "pushes go here; orv-tracked sync enable URL moves it)\n");
  record.remote_url.reset();
  EXPECT_NE(origin_line(record, "/new.git").find("(differs from remote_url"), std::string::npos);
}

TEST(DefaultCommitSubject, NamesThreePathsAndCountsTheRest) {
  const struct {
    std::vector<std::string> names;
    const char* subject;
  } cases[] = {
      {{"notes.md"}, "update notes.md"},
      {{"notes.md", "todo.md"}, "update notes.md, todo.md"},
      {{"a.md", "b.md", "c.md"}, "update a.md, b.md, c.md"},
      {{"a.md", "b.md", "c.md", "d.md"}, "update a.md, b.md, c.md and 1 more"},
      {{"a.md", "b.md", "c.md", "d.md", "e", "f", "g"}, "update a.md, b.md, c.md and 4 more"},
      // A name cannot break the subject onto a second line, nor into the trailer block.
      {{"two\nlines.md", "tab\there"}, "update two?lines.md, tab here"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(default_commit_subject(c.names), c.subject) << c.subject;
}

AgentSummary agent(std::string id, std::optional<std::string> branch,
                   std::optional<std::string> subject, std::optional<std::uint64_t> unpushed) {
  AgentSummary summary;
  summary.id = std::move(id);
  summary.branch = std::move(branch);
  summary.worktree = "/store/agents/" + summary.id;
  if (subject) {
    summary.last_commit = CommitSummary{"0123456789abcdef0123456789abcdef01234567", "0123456",
                                        "2024-05-01T10:00:00Z", *subject};
  }
  summary.unpushed = unpushed;
  return summary;
}

TEST(AgentsTable, KeepsEveryColumnButTheSubjectOneWord) {
  const auto now = at("2024-05-01T10:00:00Z");
  std::vector<AgentSummary> agents = {
      agent("quill", "a-quill", "first note  with\tspaces\nand a \x1b[2J line", 2),
      agent("wren", std::nullopt, std::nullopt, std::nullopt),
  };
  agents[0].sync.consecutive_failures = 3;
  agents[0].sync.next_retry_after_ts = "2024-05-01T10:15:00Z";
  EXPECT_EQ(agents_table(agents, /*for_terminal=*/false, now),
            "quill  a-quill     0123456  2  backing-off  first note  with spaces?and a ?[2J line\n"
            "wren   (detached)  -        -  -\n");
  EXPECT_EQ(agents_table(agents, /*for_terminal=*/true, now),
            "AGENT  BRANCH      COMMIT   UNPUSHED  SYNC         SUBJECT\n"
            "quill  a-quill     0123456  2         backing-off  first note  with spaces?and a ?[2J "
            "line\n"
            "wren   (detached)  -        -         -\n");
  // A script splits the line at white space: the first five words are the columns.
  const std::string long_subject(100, 'x');
  const std::string line = agents_table({agent("a", "a-a", long_subject, 0)}, false, now);
  EXPECT_EQ(line, "a  a-a  0123456  0  -  " + long_subject + "\n") << "whole for a script";
  const std::string shown = agents_table({agent("a", "a-a", long_subject, 0)}, true, now);
  EXPECT_NE(shown.find(std::string(71, 'x') + "\u2026\n"), std::string::npos) << shown;
  EXPECT_EQ(agents_table({}, false, now), "");
}

AgentSyncState agent_state(std::uint32_t failures, std::optional<std::string> retry,
                           std::optional<std::string> success = std::nullopt) {
  AgentSyncState state;
  state.agent = "quill";
  state.consecutive_failures = failures;
  if (failures > 0) {
    state.last_failure_ts = "2024-05-01T09:00:00Z";
    state.last_failure_reason = "nonzero: refused";
  }
  state.next_retry_after_ts = std::move(retry);
  state.last_success_ts = std::move(success);
  return state;
}

TEST(AgentSyncWord, SaysTheAgentsOwnRecordInOneWord) {
  const auto now = at("2024-05-01T10:00:00Z");
  const struct {
    const char* what;
    AgentSyncState state;
    const char* word;
  } cases[] = {
      {"nothing recorded", agent_state(0, std::nullopt), "-"},
      {"a success", agent_state(0, std::nullopt, "2024-05-01T09:59:00Z"), "ok"},
      {"backing off", agent_state(2, "2024-05-01T10:05:00Z"), "backing-off"},
      {"the back-off ends now", agent_state(2, "2024-05-01T10:00:00Z"), "failing(2)"},
      {"the back-off has passed", agent_state(7, "2024-05-01T09:01:00Z"), "failing(7)"},
      {"failures without a back-off", agent_state(1, std::nullopt), "failing(1)"},
      {"a success before the failures", agent_state(1, std::nullopt, "2024-04-01T00:00:00Z"),
       "failing(1)"},
      {"a back-off that is no time", agent_state(1, "later"), "backing-off"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(agent_sync_word(c.state, now), c.word) << c.what;
}

TEST(AgentStatusText, ShowsTheAgentsOwnRecordBelowTheStoreWideOne) {
  const auto now = at("2024-05-01T10:00:00Z");
  AgentSyncState state = agent_state(2, "2024-05-01T10:05:00Z", "2024-04-30T10:00:00Z");
  state.last_failure_reason = "nonzero: remote: \x1b[31mtoo big\x1b[0m\nrejected";
  state.unpushed = 3;
  EXPECT_EQ(agent_status_text(state, now),
            "agent:                quill\n"
            "last_success_ts:      2024-04-30T10:00:00Z (1d ago)\n"
            "consecutive_failures: 2\n"
            "last_failure_ts:      2024-05-01T09:00:00Z (1h ago)\n"
            "last_failure_reason:  nonzero: remote: ?[31mtoo big?[0m\n"
            "                      rejected\n"
            "next_retry_after_ts:  2024-05-01T10:05:00Z (in 5m)\n"
            "unpushed:             3\n");
  EXPECT_EQ(agent_status_text(agent_state(0, std::nullopt), now),
            "agent:                quill\n"
            "last_success_ts:      -\n"
            "consecutive_failures: 0\n"
            "last_failure_ts:      -\n"
            "last_failure_reason:  -\n"
            "next_retry_after_ts:  -\n"
            "unpushed:             -\n")
      << "git could not count";
}

TEST(LogText, ShowsEachCommitAndTheStampItCarries) {
  StampedCommit stamped;
  stamped.commit = {"0123456789abcdef0123456789abcdef01234567", "0123456", "2024-05-01T10:00:00Z",
                    "first note"};
  stamped.machine = "vm";
  stamped.project = "my project";
  stamped.branch = "main";
  stamped.head_sha = "fedcba9876543210fedcba9876543210fedcba98";
  StampedCommit no_project = stamped;
  no_project.project.reset();
  no_project.head_sha.reset();
  StampedCommit seed;
  seed.commit = {"1111111111111111111111111111111111111111", "1111111", "1970-01-01T00:00:00Z",
                 "init: tracked seed"};
  EXPECT_EQ(log_text({stamped, no_project, seed}),
            "0123456  2024-05-01T10:00:00Z  first note\n"
            "    machine: vm, project: my project, branch: main, head: fedcba9\n"
            "0123456  2024-05-01T10:00:00Z  first note\n"
            "    machine: vm, branch: main\n"
            "1111111  1970-01-01T00:00:00Z  init: tracked seed\n");
  EXPECT_EQ(log_text({}), "");
}

SyncSettings record_with(SyncState state, std::optional<std::string> retry = std::nullopt) {
  SyncSettings record;
  record.state = state;
  record.next_retry_after_ts = std::move(retry);
  return record;
}

TEST(GateRefusal, SaysWhyTheSyncWouldNotRun) {
  const auto now = at("2024-05-01T10:00:00Z");
  const struct {
    SyncSettings record;
    std::optional<std::string> refusal;
  } cases[] = {
      {record_with(SyncState::Enabled), std::nullopt},
      {record_with(SyncState::Enabled, "2024-05-01T10:00:00Z"), std::nullopt},
      {record_with(SyncState::Enabled, "2024-05-01T09:00:00Z"), std::nullopt},
      {record_with(SyncState::Enabled, "2024-05-01T10:04:12Z"),
       "backing off until 2024-05-01T10:04:12Z (in 4m 12s)"},
      {record_with(SyncState::Enabled, "never"), "backing off until never"},
      {record_with(SyncState::Unset), "sync is not enabled (state: unset)"},
      {record_with(SyncState::Declined), "sync is not enabled (state: declined)"},
      {record_with(SyncState::RemindLater), "sync is not enabled (state: remind-later)"},
      {record_with(SyncState::Failing), "sync is not enabled (state: failing)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(gate_refusal(c.record, now), c.refusal) << sync_record_json(c.record);
  }
}

TEST(SyncProblems, ReportsTheRecordedFailure) {
  const auto now = at("2024-05-01T10:00:00Z");
  SyncSettings clean = record_with(SyncState::Enabled);
  clean.recovered_aborts = 3;

  SyncSettings backing_off = record_with(SyncState::Enabled, "2024-05-01T10:01:00Z");
  backing_off.consecutive_failures = 1;
  backing_off.last_failure_ts = "2024-05-01T10:00:00Z";
  backing_off.last_failure_reason = "nonzero: fatal: no such repository";

  SyncSettings no_reason = backing_off;
  no_reason.last_failure_reason.reset();
  no_reason.next_retry_after_ts.reset();

  SyncSettings not_found = record_with(SyncState::Failing);
  not_found.last_failure_ts = "2024-05-01T10:00:00Z";
  not_found.last_failure_reason = "remote-404";

  const struct {
    const char* what;
    SyncSettings record;
    std::vector<std::string> problems;
  } cases[] = {
      {"clean", clean, {}},
      {"backing off",
       backing_off,
       {"sync failed: nonzero: fatal: no such repository",
        "backing off until 2024-05-01T10:01:00Z (in 1m)"}},
      {"no reason", no_reason, {"sync failed: no reason recorded"}},
      {"remote not found",
       not_found,
       {"sync failed (state: failing): remote-404",
        "sync stays off until it is enabled again (orv-tracked sync enable URL)"}},
      {"declined meanwhile",
       record_with(SyncState::Declined),
       {"sync is not enabled (state: declined)"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sync_problems(c.record, now), c.problems) << c.what;
}

// A sync that ran: its push failed with `push_error`, or reached the remote.
SyncReport ran_sync(std::optional<GitRunError> push_error = std::nullopt,
                    FailureScope scope = FailureScope::None) {
  SyncReport report;
  report.gate = SyncGate::Run;
  report.fetch.ran = true;
  report.push.ran = true;
  report.push.error = std::move(push_error);
  report.failure_scope = scope;
  if (report.push.error) report.failure_reason = "nonzero: refused";
  return report;
}

// A sync the gate stopped.
SyncReport gated(SyncGate gate, std::optional<std::string> retry = std::nullopt) {
  SyncReport report;
  report.gate = gate;
  report.retry_after = std::move(retry);
  return report;
}

// What the store-wide record says after the sync.
SyncSettings store(SyncState state, std::optional<std::string> retry = std::nullopt) {
  SyncSettings record = record_with(state, std::move(retry));
  if (record.next_retry_after_ts) record.consecutive_failures = 1;
  return record;
}

const GitRunError kRefused = GitRunError::non_zero_exit(
    "remote: size limit exceeded\nTo /srv/memory.git\n ! [remote rejected] a-quill -> a-quill "
    "(pre-receive hook declined)\nerror: failed to push some refs to '/srv/memory.git'\n",
    1);
constexpr const char* kRefusedText =
    "remote: size limit exceeded\nTo /srv/memory.git\n ! [remote rejected] a-quill -> a-quill "
    "(pre-receive hook declined)\nerror: failed to push some refs to '/srv/memory.git'";
constexpr const char* kRefusedLine =
    "remote: size limit exceeded To /srv/memory.git ! [remote rejected] a-quill -> a-quill "
    "(pre-receive hook declined) error: failed to push some refs to '/srv/memory.git'";

TEST(SyncFailureMessages, SayWhichRecordTheFailureWentToAndTheBackOffItLeft) {
  const auto now = at("2024-05-01T10:00:00Z");
  SyncReport unrecorded = ran_sync(kRefused, FailureScope::Branch);
  unrecorded.recorded = false;
  SyncReport unrecorded_remote = ran_sync(kRefused, FailureScope::Remote);
  unrecorded_remote.recorded = false;
  SyncReport cancelled = ran_sync(GitRunError::cancelled(), FailureScope::None);
  const std::string failed = "sync failed at the push: "s + kRefusedText;
  const struct {
    const char* what;
    SyncReport report;
    SyncSettings record;
    std::optional<std::string> agent_retry;
    std::vector<std::string> messages;
  } cases[] = {
      {"reached the remote", ran_sync(), store(SyncState::Enabled), std::nullopt, {}},
      {"did not run", gated(SyncGate::NotEnabled), store(SyncState::Declined), std::nullopt, {}},
      {"the remote as a whole",
       ran_sync(kRefused, FailureScope::Remote),
       store(SyncState::Enabled, "2024-05-01T10:01:00Z"),
       std::nullopt,
       {failed, "the remote failed as a whole, for every agent",
        "backing off until 2024-05-01T10:01:00Z (in 1m)"}},
      {"the repository is missing",
       ran_sync(kRefused, FailureScope::Remote),
       store(SyncState::Failing),
       std::nullopt,
       {failed, "the remote failed as a whole, for every agent",
        "the remote says the repository does not exist: sync stays off until it is enabled "
        "again (orv-tracked sync enable URL)"}},
      {"this agent's branch alone",
       ran_sync(kRefused, FailureScope::Branch),
       store(SyncState::Enabled),
       "2024-05-01T10:05:00Z",
       {failed, "only this agent's branch failed; the other agents sync as before",
        "this agent is backing off until 2024-05-01T10:05:00Z (in 5m)"}},
      {"the agent's branch, the store backing off for an older failure",
       ran_sync(kRefused, FailureScope::Branch),
       store(SyncState::Enabled, "2024-05-01T10:01:00Z"),
       "2024-05-01T10:05:00Z",
       {failed, "only this agent's branch failed; the other agents sync as before",
        "this agent is backing off until 2024-05-01T10:05:00Z (in 5m)"}},
      {"no scope given",
       ran_sync(kRefused),
       store(SyncState::Enabled, "2024-05-01T10:01:00Z"),
       std::nullopt,
       {failed, "backing off until 2024-05-01T10:01:00Z (in 1m)"}},
      {"not recorded",
       unrecorded,
       store(SyncState::Enabled, "2024-05-01T10:01:00Z"),
       "2024-05-01T09:00:00Z",
       {failed, "the sync's outcome could not be recorded in the agent's own record",
        "only this agent's branch failed; the other agents sync as before"}},
      // The record on disk is older than this failure: its back-off is not this failure's.
      {"not recorded in settings.json",
       unrecorded_remote,
       store(SyncState::Enabled, "2024-05-01T09:59:00Z"),
       std::nullopt,
       {failed, "the sync's outcome could not be recorded in settings.json",
        "the remote failed as a whole, for every agent"}},
      {"cancelled",
       cancelled,
       store(SyncState::Enabled, "2024-05-01T10:01:00Z"),
       std::nullopt,
       {"sync cancelled at the push"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_failure_messages(c.report, c.record, c.agent_retry, now), c.messages) << c.what;
  }
}

TEST(SyncRefusal, SaysWhichGateStoppedTheSync) {
  const auto now = at("2024-05-01T10:00:00Z");
  const struct {
    const char* what;
    SyncReport report;
    SyncSettings record;
    std::optional<std::string> refusal;
    bool back_off;
  } cases[] = {
      {"ran", ran_sync(), store(SyncState::Enabled), std::nullopt, false},
      {"ran and failed", ran_sync(kRefused), store(SyncState::Enabled), std::nullopt, false},
      {"not enabled", gated(SyncGate::NotEnabled), store(SyncState::RemindLater),
       "sync is not enabled (state: remind-later)", false},
      {"enabled since the sync looked", gated(SyncGate::NotEnabled), store(SyncState::Enabled),
       "sync did not run (it was not enabled then)", false},
      {"the remote's back-off", gated(SyncGate::BackingOff, "2024-05-01T10:04:12Z"),
       store(SyncState::Enabled, "2024-05-01T10:04:12Z"),
       "backing off until 2024-05-01T10:04:12Z (in 4m 12s)", true},
      {"the remote's back-off, not in the report", gated(SyncGate::BackingOff),
       store(SyncState::Enabled, "2024-05-01T11:00:00Z"),
       "backing off until 2024-05-01T11:00:00Z (in 1h)", true},
      {"the agent's own back-off", gated(SyncGate::AgentBackingOff, "2024-05-01T16:00:00Z"),
       store(SyncState::Enabled),
       "this agent's branch is backing off until 2024-05-01T16:00:00Z (in 6h) after a failure "
       "of its own",
       true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sync_refusal(c.report, c.record, now), c.refusal) << c.what;
    EXPECT_EQ(stopped_by_back_off(c.report.gate), c.back_off) << c.what;
  }
  EXPECT_EQ(force_hint("quill"), " (orv-tracked sync now --force quill runs it now)");
  EXPECT_EQ(force_hint("", /*all=*/true), " (orv-tracked sync now --all --force runs them now)");
}

TEST(SyncReportNotes, NameTheFilesKeptAndLeftOut) {
  SyncReport both = ran_sync();
  both.held_back = {"notes.md", "new\ndir/todo.md"};
  both.clashes = {"data"};
  SyncReport many = ran_sync();
  for (int i = 0; i < 12; ++i)
    many.held_back.push_back(std::to_string(i) + ".md");
  const struct {
    const char* what;
    SyncReport report;
    std::vector<std::string> notes;
  } cases[] = {
      {"neither", ran_sync(), {}},
      {"both",
       both,
       {"uncommitted changes kept as the agent left them, over the new tip: notes.md, "
        "new?dir/todo.md (the remote's version is in the tip)",
        "the remote's files left out of the tip in favour of the agent's: data (they stay in "
        "the history)"}},
      {"past ten, counted",
       many,
       {"uncommitted changes kept as the agent left them, over the new tip: 0.md, 1.md, 2.md, "
        "3.md, 4.md, 5.md, 6.md, 7.md, 8.md, 9.md and 2 more (the remote's version is in the "
        "tip)"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sync_report_notes(c.report), c.notes) << c.what;
}

TEST(UnpushedCommitNote, SaysInOneLineWhyTheCommitDidNotReachTheRemote) {
  const auto now = at("2024-05-01T10:00:00Z");
  const struct {
    const char* what;
    SyncReport report;
    SyncSettings record;
    std::optional<std::string> agent_retry;
    std::optional<std::string> note;
  } cases[] = {
      {"pushed", ran_sync(), store(SyncState::Enabled), std::nullopt, std::nullopt},
      {"never enabled", gated(SyncGate::NotEnabled), store(SyncState::Unset), std::nullopt,
       std::nullopt},
      {"declined", gated(SyncGate::NotEnabled), store(SyncState::Declined), std::nullopt,
       std::nullopt},
      {"remind later", gated(SyncGate::NotEnabled), store(SyncState::RemindLater), std::nullopt,
       "committed, not pushed: sync is not enabled (state: remind-later)"},
      {"failing", gated(SyncGate::NotEnabled), store(SyncState::Failing), std::nullopt,
       "committed, not pushed: sync is not enabled (state: failing); sync stays off until it is "
       "enabled again (orv-tracked sync enable URL)"},
      {"the remote's back-off", gated(SyncGate::BackingOff, "2024-05-01T10:03:00Z"),
       store(SyncState::Enabled, "2024-05-01T10:03:00Z"), std::nullopt,
       "committed, not pushed: backing off until 2024-05-01T10:03:00Z (in 3m) (orv-tracked sync "
       "now --force quill runs it now)"},
      {"the agent's back-off", gated(SyncGate::AgentBackingOff, "2024-05-01T10:03:00Z"),
       store(SyncState::Enabled), "2024-05-01T10:03:00Z",
       "committed, not pushed: this agent's branch is backing off until 2024-05-01T10:03:00Z "
       "(in 3m) after a failure of its own (orv-tracked sync now --force quill runs it now)"},
      {"failed for this branch", ran_sync(kRefused, FailureScope::Branch),
       store(SyncState::Enabled), "2024-05-01T10:01:00Z",
       "committed, not pushed: sync failed at the push: "s + kRefusedLine +
           "; only this agent's branch failed; the other agents sync as before; this agent is "
           "backing off until 2024-05-01T10:01:00Z (in 1m)"},
      {"failed for the remote", ran_sync(GitRunError::timed_out(), FailureScope::Remote),
       store(SyncState::Enabled, "2024-05-01T10:01:00Z"), std::nullopt,
       "committed, not pushed: sync failed at the push: git ran past its time limit and was "
       "stopped; the remote failed as a whole, for every agent; backing off until "
       "2024-05-01T10:01:00Z (in 1m)"},
      {"failed for the remote, not recorded",
       [] {
         SyncReport report = ran_sync(GitRunError::timed_out(), FailureScope::Remote);
         report.recorded = false;
         return report;
       }(),
       store(SyncState::Enabled, "2024-05-01T09:59:00Z"), std::nullopt,
       "committed, not pushed: sync failed at the push: git ran past its time limit and was "
       "stopped; the sync's outcome could not be recorded in settings.json; the remote failed "
       "as a whole, for every agent"},
  };
  for (const auto& c : cases) {
    const auto note = unpushed_commit_note("quill", c.report, c.record, c.agent_retry, now);
    EXPECT_EQ(note, c.note) << c.what;
    if (note) {
      EXPECT_EQ(note->find('\n'), std::string::npos) << c.what;
    }
  }
}

TEST(PendingSyncLine, SaysWhatHappenedToEachAgentInOneLine) {
  const auto now = at("2024-05-01T10:00:00Z");
  SyncReport raced = ran_sync();
  raced.lost_races = 2;
  raced.clashes = {"data"};
  SyncReport raced_once = ran_sync();
  raced_once.lost_races = 1;
  const struct {
    const char* what;
    AgentSyncOutcome outcome;
    SyncSettings record;
    std::optional<std::string> agent_retry;
    std::string line;
  } cases[] = {
      {"synced", {"quill", ran_sync()}, store(SyncState::Enabled), std::nullopt, "quill: synced"},
      {"synced after lost races, with a note",
       {"quill", raced},
       store(SyncState::Enabled),
       std::nullopt,
       "quill: synced after 2 lost races (another host pushed first); the remote's files left "
       "out of the tip in favour of the agent's: data (they stay in the history)"},
      {"synced after a lost race",
       {"quill", raced_once},
       store(SyncState::Enabled),
       std::nullopt,
       "quill: synced after 1 lost race (another host pushed first)"},
      {"held back by its own back-off",
       {"wren", gated(SyncGate::AgentBackingOff, "2024-05-01T10:05:00Z")},
       store(SyncState::Enabled),
       std::nullopt,
       "wren: not synced: this agent's branch is backing off until 2024-05-01T10:05:00Z (in 5m) "
       "after a failure of its own (orv-tracked sync now --force wren runs it now)"},
      {"held back by the remote's back-off",
       {"wren", gated(SyncGate::BackingOff, "2024-05-01T10:01:00Z")},
       store(SyncState::Enabled, "2024-05-01T10:01:00Z"),
       std::nullopt,
       "wren: not synced: backing off until 2024-05-01T10:01:00Z (in 1m) (orv-tracked sync now "
       "--force wren runs it now)"},
      {"failed",
       {"lark", ran_sync(kRefused, FailureScope::Branch)},
       store(SyncState::Enabled),
       "2024-05-01T10:01:00Z",
       "lark: sync failed at the push: "s + kRefusedLine +
           "; only this agent's branch failed; the other agents sync as before; this agent is "
           "backing off until 2024-05-01T10:01:00Z (in 1m)"},
      {"an error before the sync",
       {"lark", unexpected(TrackedError::git_failed("another process is committing for agent "
                                                    "lark\n"))},
       store(SyncState::Enabled),
       std::nullopt,
       "lark: failed: git failed: another process is committing for agent lark"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pending_sync_line(c.outcome, c.record, c.agent_retry, now), c.line) << c.what;
  }
}

}  // namespace
}  // namespace orv::cli
