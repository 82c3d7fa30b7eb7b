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
                             {"x", "short row"}}),
            "quill   a-quill   caf\xC3\xA9  1 unpushed\n"
            "wren-2  a-wren-2  init  never pushed\n"
            "x       short row\n");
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
  EXPECT_EQ(status_text(record, at("2024-05-01T10:00:00Z")),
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
            "next_retry_after_ts:  2024-05-01T10:04:12Z (in 4m 12s)\n");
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
