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
  const std::vector<AgentSummary> agents = {
      agent("quill", "a-quill", "first note  with\tspaces\nand a \x1b[2J line", 2),
      agent("wren", std::nullopt, std::nullopt, std::nullopt),
  };
  EXPECT_EQ(agents_table(agents, /*for_terminal=*/false),
            "quill  a-quill     0123456  2  first note  with spaces?and a ?[2J line\n"
            "wren   (detached)  -        -\n");
  EXPECT_EQ(agents_table(agents, /*for_terminal=*/true),
            "AGENT  BRANCH      COMMIT   UNPUSHED  SUBJECT\n"
            "quill  a-quill     0123456  2         first note  with spaces?and a ?[2J line\n"
            "wren   (detached)  -        -\n");
  // A script splits the line at white space: the first four words are the columns.
  const std::string long_subject(100, 'x');
  const std::string line = agents_table({agent("a", "a-a", long_subject, 0)}, false);
  EXPECT_EQ(line, "a  a-a  0123456  0  " + long_subject + "\n") << "whole for a script";
  const std::string shown = agents_table({agent("a", "a-a", long_subject, 0)}, true);
  EXPECT_NE(shown.find(std::string(71, 'x') + "\u2026\n"), std::string::npos) << shown;
  EXPECT_EQ(agents_table({}, false), "");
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

}  // namespace
}  // namespace orv::cli
